// What the whole-file tests share: a database with every kind of object and
// value, and a dump that compares two databases by schema, rows and header
// fields.
#ifndef OMBREL_TESTS_EXPORT_EXPORTSUPPORT_H
#define OMBREL_TESTS_EXPORT_EXPORTSUPPORT_H

#include <Ombrel/Ombrel.h>

#include <string>
#include <vector>

namespace ombrel_export_test {

// Creates a database at `strPath`, keyed as Open(strPath, bEncrypt, strKey)
// keys it, with tables, an index, a view and a trigger, rows of every storage
// class, user_version 42 and application_id -559038737. `nExtraRows` rows of
// filler go into a table of their own. With `bWal` it is in WAL mode.
void MakeRichDb(const std::string& strPath, bool bEncrypt, const std::string& strKey,
                bool bWal = false, int nExtraRows = 0);

// The schema (type, name, table, SQL of every object), every row of every
// table (each value with its storage class, texts and blobs as hex), and
// user_version and application_id, one entry a line.
std::vector<std::string> Dump(Ombrel::CSQLite3Conn& conn);

// Dump of the file at `strPath` opened as Open(strPath, bEncrypt, strKey)
// opens it; throws as Open and the reads do.
std::vector<std::string> DumpFile(const std::string& strPath, bool bEncrypt,
                                  const std::string& strKey);

// The code that reading the file's schema with these keys throws; 0 when it
// reads.
int ReadCode(const std::string& strPath, bool bEncrypt, const std::string& strKey);

// The names in directory `strDir`, sorted.
std::vector<std::string> DirectoryEntries(const std::string& strDir);

bool PathExists(const std::string& strPath);

// Whether the file system of directory `strDir` offers files without a name
// (O_TMPFILE) that a path under /proc/self/fd opens: then ConvertFile's copy
// has no name until it is complete.
bool HasUnnamedFiles(const std::string& strDir);

// The journal mode the file is in, as PRAGMA journal_mode names it.
std::string JournalMode(const std::string& strPath, bool bEncrypt, const std::string& strKey);

}  // namespace ombrel_export_test

#endif  // OMBREL_TESTS_EXPORT_EXPORTSUPPORT_H
