// The main example: a typical use of Ombrel from start to end.
//
//   1. Set the process-wide default key (from OMBREL_EXAMPLE_KEY, else a demo
//      key) and open, and so create, an encrypted database with it.
//   2. Create a table and insert rows in one transaction, through a statement
//      prepared on GetConnectPtr() and run with Execute(sqlite3_stmt*).
//   3. Close, reopen with an empty key (so the default key applies), count the
//      rows, and walk a query with a recordset, reading columns by name.
//   4. Show that the file cannot be read without the key and that its header
//      is not the plain database header.
//
// Usage: ombrel_example [directory]
// The database is <directory>/ombrel-example.db, replaced on every run; without
// a directory a new temporary one is made and removed again on success.
// Date-times are stored as local time texts and converted in the process's
// time zone (TZ, or the system's zone when TZ is not set). Exits with 0 on
// success, else 1 with a message on standard error.
#include <Ombrel/Ombrel.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQlite3Error;
using Ombrel::CSQLite3Recordset;

// A demo key only, for a first run: real applications take their key from a
// secret store. The example never prints a key.
const char kDemoKey[] = "ombrel example demo key - not a secret";

const char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                               'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

struct Visit {
  int iId;
  const char* pszName;
  const char* pszVisitedAt;  // local date-time, "YYYY-MM-DD hh:mm:ss"
};

const Visit kVisits[] = {
    {1, "alice", "2024-01-15 09:30:00"},
    {2, "bob", "2024-03-31 18:05:10"},
    {3, "carol", "2024-07-04 12:00:00"},
    {4, "dave", "2024-12-31 23:59:59"},
};

using StmtPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Prepares `pszSql` on the connection's own handle.
StmtPtr Prepare(CSQLite3Conn& conn, const char* pszSql) {
  sqlite3_stmt* pStmt = nullptr;
  const int iResult = sqlite3_prepare_v2(conn.GetConnectPtr(), pszSql, -1, &pStmt, nullptr);
  if (iResult != SQLITE_OK) throw CSQlite3Error(iResult, sqlite3_errmsg(conn.GetConnectPtr()));
  return StmtPtr(pStmt, &sqlite3_finalize);
}

void InsertVisits(CSQLite3Conn& conn) {
  if (!conn.Begin()) throw std::runtime_error("could not begin a transaction");
  try {
    StmtPtr insert = Prepare(conn, "insert into visit(id, name, visited_at) values(?1, ?2, ?3)");
    for (const Visit& visit : kVisits) {
      sqlite3_bind_int(insert.get(), 1, visit.iId);
      sqlite3_bind_text(insert.get(), 2, visit.pszName, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert.get(), 3, visit.pszVisitedAt, -1, SQLITE_STATIC);
      conn.Execute(insert.get());  // one step; throws on failure
      sqlite3_reset(insert.get());
      sqlite3_clear_bindings(insert.get());
    }
  } catch (...) {
    conn.Rollback();  // closing would commit what was inserted so far
    throw;
  }
  if (!conn.Commit()) throw std::runtime_error("could not commit");
}

int CountVisits(CSQLite3Conn& conn) {
  CSQLite3Recordset rs;
  conn.Execute("select count(*) as n from visit", rs);
  return rs.GetInt("n");
}

void PrintVisits(CSQLite3Conn& conn) {
  CSQLite3Recordset rs;
  conn.Execute("select id, name, visited_at from visit order by id", rs);
  std::printf("  id | name  | visited at (stored)  | seconds since the epoch\n");
  std::printf("  ---+-------+----------------------+------------------------\n");
  while (!rs.IsEOF()) {
    std::printf("  %2d | %-5s | %-20s | %lld\n", rs.GetInt("id"), rs.GetString("name").c_str(),
                rs.GetString("visited_at").c_str(),
                static_cast<long long>(rs.GetDateTime("visited_at")));
    rs.Next();
  }
  rs.Detach();  // finalize the query before the connection closes
}

// Opens the file without a key: the first statement must fail with code 26.
void ShowUnreadableWithoutKey(const std::string& strPath) {
  CSQLite3Conn conn;
  conn.Open(strPath, false, "");
  try {
    conn.Execute("select count(*) from visit");
  } catch (const CSQlite3Error& e) {
    if (e.ErrCode() != SQLITE_NOTADB) throw;
    std::printf("without the key: the first statement throws code %d (%s)\n", e.ErrCode(),
                e.ErrMsg());
    return;
  }
  throw std::runtime_error("the file was readable without the key");
}

void ShowHeaderIsNotPlain(const std::string& strPath) {
  char header[16] = {};
  std::ifstream file(strPath, std::ios::binary);
  if (!file.read(header, sizeof header)) throw std::runtime_error("cannot read " + strPath);
  if (std::memcmp(header, kPlainHeader, sizeof header) == 0) {
    throw std::runtime_error("the file starts with the plain database header");
  }
  std::printf("file header: the first 16 bytes are not \"SQLite format 3\\0\"\n");
}

void Run(const std::string& strPath) {
  std::printf("database: %s\n", strPath.c_str());
  CSQLite3Conn conn;
  conn.Open(strPath, true, "");  // an empty key: the default key applies
  conn.Execute(
      "create table visit(id integer primary key, name text not null,"
      " visited_at text not null)");
  InsertVisits(conn);
  if (!conn.Close()) throw std::runtime_error("could not close");
  std::printf("created table visit and inserted %zu rows in one transaction\n",
              sizeof kVisits / sizeof kVisits[0]);

  conn.Open(strPath, true, "");
  std::printf("reopened with the default key: %d rows\n", CountVisits(conn));
  PrintVisits(conn);
  if (!conn.Close()) throw std::runtime_error("could not close");

  ShowUnreadableWithoutKey(strPath);
  ShowHeaderIsNotPlain(strPath);
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so that the library's debug line on standard error falls in
  // its place among these lines also when both go to one pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* pszEnvKey = std::getenv("OMBREL_EXAMPLE_KEY");
  const bool bEnvKey = pszEnvKey != nullptr && *pszEnvKey != '\0';
  CSQLite3Conn::SetStaticKey(bEnvKey ? pszEnvKey : kDemoKey);
  std::printf("key: %s\n", bEnvKey ? "from OMBREL_EXAMPLE_KEY" : "the built-in demo key");
  const char* pszTZ = std::getenv("TZ");
  std::printf("time zone: %s%s\n", pszTZ != nullptr ? "TZ=" : "the system's (TZ not set)",
              pszTZ != nullptr ? pszTZ : "");

  std::string strDir;
  bool bTempDir = false;
  if (argc > 1) {
    strDir = argv[1];
  } else {
    const char* pszBase = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
        "/ombrel-example-XXXXXX";
    if (mkdtemp(&strTemplate[0]) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    strDir = strTemplate;
    bTempDir = true;
  }
  const std::string strPath = strDir + "/ombrel-example.db";
  std::remove(strPath.c_str());  // a fresh database on every run
  std::remove((strPath + "-journal").c_str());

  try {
    Run(strPath);
  } catch (const CSQlite3Error& e) {
    std::fprintf(stderr, "ombrel_example: database error %d: %s\n", e.ErrCode(), e.ErrMsg());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombrel_example: %s\n", e.what());
    return 1;
  }
  if (bTempDir) {
    std::remove(strPath.c_str());
    ::rmdir(strDir.c_str());
  }
  std::printf("done\n");
  return 0;
}
