#include "ExportSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace ombrel_export_test {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;

void MakeRichDb(const std::string& strPath, bool bEncrypt, const std::string& strKey, bool bWal,
                int nExtraRows) {
  CSQLite3Conn conn;
  conn.Open(strPath, bEncrypt, strKey);
  if (bWal) conn.Execute("PRAGMA journal_mode=WAL");
  // The order matters: the trigger comes after the rows of kinds, so audit starts empty and a
  // later insert into kinds adds its first row. Deleting 'two' leaves the sequence of seq at 2
  // while its highest id is 1, so a copy cannot rebuild that number from the rows.
  conn.Execute(
      "create table kinds(id integer primary key, i integer, r real, t text, b blob, n);"
      "insert into kinds values(1, 9223372036854775807, 1.5e300, 'plain text', x'00ff10', null);"
      "insert into kinds values(2, -9223372036854775808, -0.0, '', x'', 'x');"
      "insert into kinds values(3, 0, 3.25, 'quote '' and \"double\" and ü', zeroblob(3), 7);"
      "insert into kinds values(4, 42, null, char(97, 0, 98), null, x'0001');"
      "create table \"odd \"\"name\"\"\"(k text unique, v);"
      "insert into \"odd \"\"name\"\"\" values('a', 1), ('b', 2);"
      "create table seq(id integer primary key autoincrement, v);"
      "insert into seq(v) values('one'), ('two'); delete from seq where v = 'two';"
      "create index kinds_t on kinds(t);"
      "create view kinds_view as select id, t from kinds where id > 1;"
      "create table audit(what);"
      "create trigger kinds_audit after insert on kinds begin insert into audit values(new.id); "
      "end;"
      "create table filler(id integer primary key, payload blob);"
      "PRAGMA user_version = 42; PRAGMA application_id = -559038737;");
  // The recursive query yields its first row unconditionally, so a count of 0 would still insert
  // one row without this check.
  if (nExtraRows > 0) {
    conn.Execute("with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                 std::to_string(nExtraRows) +
                 ") insert into filler select i, randomblob(100) from n;");
  }
}

namespace {

std::string Hex(const void* pData, int nBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string str;
  const unsigned char* p = static_cast<const unsigned char*>(pData);
  for (int i = 0; i < nBytes; ++i) {
    // High nibble first, so byte 10 gives "0a"; unsigned bytes keep the index within 0 to 15.
    str += kDigits[p[i] >> 4];
    str += kDigits[p[i] & 15];
  }
  return str;
}

std::string Value(CSQLite3Recordset& rs, int i) {
  switch (rs.GetFieldType(i)) {
    case SQLITE_INTEGER:
      return "i:" + std::to_string(rs.GetInt64(i));
    case SQLITE_FLOAT: {
      char szBuf[40];
      // 17 significant digits tell any two different finite doubles apart.
      std::snprintf(szBuf, sizeof szBuf, "r:%.17g", rs.GetDouble(i));
      return szBuf;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // The prefix separates a text from a blob with equal bytes, and an empty one from null. The
      // explicit length keeps embedded NULs: char(97, 0, 98) becomes "t:610062".
      const std::string strKind = rs.GetFieldType(i) == SQLITE_TEXT ? "t:" : "b:";
      const void* p = rs.GetBlob(i);
      return strKind + Hex(p, rs.GetFieldBytes(i));
    }
    default:
      return "null";
  }
}

// "name" with inner double quotes doubled, by the engine's own %w.
std::string QuoteName(const std::string& strName) {
  char* psz = sqlite3_mprintf("\"%w\"", strName.c_str());
  std::string str = psz != nullptr ? psz : "";
  sqlite3_free(psz);
  return str;
}

}  // namespace

std::vector<std::string> Dump(CSQLite3Conn& conn) {
  std::vector<std::string> vec;
  std::vector<std::string> vecTables;
  CSQLite3Recordset rs;
  // Sorted, because a copy may hold its objects in another creation order.
  conn.Execute("select type, name, tbl_name, sql from sqlite_master order by type, name", rs);
  for (; !rs.IsEOF(); rs.Next()) {
    vec.push_back("schema " + rs.GetString(0) + " " + rs.GetString(1) + " " + rs.GetString(2) +
                  " " + rs.GetString(3));
    // Names are gathered first because rs is reused for the row queries. sqlite_sequence is listed
    // as a table too, so its rows are dumped.
    if (rs.GetString(0) == "table") vecTables.push_back(rs.GetString(1));
  }
  for (const std::string& strTable : vecTables) {
    // Needs tables with a rowid; a WITHOUT ROWID table would make this query fail.
    conn.Execute("select * from " + QuoteName(strTable) + " order by rowid", rs);
    for (; !rs.IsEOF(); rs.Next()) {
      std::string strRow = "row " + strTable + ":";
      for (int i = 0; i < rs.GetFieldCount(); ++i) strRow += " " + Value(rs, i);
      vec.push_back(strRow);
    }
  }
  conn.Execute("PRAGMA user_version", rs);
  vec.push_back("user_version " + rs.GetString(0));
  conn.Execute("PRAGMA application_id", rs);
  vec.push_back("application_id " + rs.GetString(0));
  return vec;
}

std::vector<std::string> DumpFile(const std::string& strPath, bool bEncrypt,
                                  const std::string& strKey) {
  CSQLite3Conn conn;
  conn.Open(strPath, bEncrypt, strKey);
  return Dump(conn);
}

int ReadCode(const std::string& strPath, bool bEncrypt, const std::string& strKey) {
  try {
    CSQLite3Conn conn;
    conn.Open(strPath, bEncrypt, strKey);
    // SQLite opens files lazily, so a wrong key surfaces only once a page is read.
    conn.Execute("select count(*) from sqlite_master");
    return 0;
  } catch (const Ombrel::CSQlite3Error& e) {
    return e.ErrCode();
  }
}

std::vector<std::string> DirectoryEntries(const std::string& strDir) {
  std::vector<std::string> vec;
  for (const auto& entry : std::filesystem::directory_iterator(strDir)) {
    vec.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order.
  std::sort(vec.begin(), vec.end());
  return vec;
}

bool PathExists(const std::string& strPath) {
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink counts as existing; a failed lookup does not
  // throw.
  return std::filesystem::exists(std::filesystem::symlink_status(strPath, ec));
}

bool HasUnnamedFiles(const std::string& strDir) {
#ifdef O_TMPFILE
  const int fd = ::open(strDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Must precede the close, which removes the descriptor's entry.
  const bool bOpens = PathExists("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return bOpens;
#else
  (void)strDir;
  return false;
#endif
}

std::string JournalMode(const std::string& strPath, bool bEncrypt, const std::string& strKey) {
  CSQLite3Conn conn;
  conn.Open(strPath, bEncrypt, strKey);
  CSQLite3Recordset rs;
  conn.Execute("PRAGMA journal_mode", rs);
  return rs.GetString(0);
}

}  // namespace ombrel_export_test
