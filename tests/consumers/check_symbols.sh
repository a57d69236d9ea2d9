#!/usr/bin/env bash
# Fails when the shared library exports anything but its API: members of the
# five Ombrel classes, their type information and virtual tables, and the
# NIMB debug-output functions. Also checks the SONAME.
# Usage: check_symbols.sh <path-to-libOmbrel.so>
set -euo pipefail
lib="$1"

soname="$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
if [ "$soname" != "libOmbrel.so.1" ]; then
  echo "FAIL: SONAME is '$soname', expected libOmbrel.so.1" >&2
  exit 1
fi

classes='(CSQLite3Conn|CSQLite3Recordset|CSQLite3Statement|CSQLite3Transaction|CSQlite3Error)'
allowed="^(Ombrel::$classes::.*|(typeinfo|typeinfo name|vtable) for Ombrel::$classes"
allowed+="|NIMB_(OutputDebug|SetDebugOutput|ResetDebugOutput))\$"

symbols="$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //')"
count="$(echo "$symbols" | grep -c .)"
others="$(echo "$symbols" | grep -Ev "$allowed" || true)"
if [ -n "$others" ]; then
  echo "FAIL: $lib exports symbols outside its API:" >&2
  echo "$others" >&2
  exit 1
fi
for required in 'Ombrel::CSQLite3Conn::Open(' 'Ombrel::CSQLite3Conn::ExportTo(' \
  'Ombrel::CSQLite3Conn::ConvertFile(' 'Ombrel::CSQLite3Conn::Migrate(' \
  'Ombrel::CSQLite3Recordset::Attach(' \
  'Ombrel::CSQLite3Statement::Prepare(' 'Ombrel::CSQLite3Transaction::Commit(' \
  'vtable for Ombrel::CSQlite3Error' 'typeinfo for Ombrel::CSQlite3Error' 'NIMB_OutputDebug' \
  'NIMB_SetDebugOutput' 'NIMB_ResetDebugOutput'; do
  if ! echo "$symbols" | grep -qF "$required"; then
    echo "FAIL: $lib does not export $required" >&2
    exit 1
  fi
done
echo "ok: $count exported symbols, all of them API; SONAME $soname"
