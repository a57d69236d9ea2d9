// The scenarios driven through the out-of-memory and I/O fault harnesses.
// Each one covers a group of public operations; setup runs without faults.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FaultHarness.h"
#include "TestSupport.h"

namespace ombrel_fault {

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;

const char kSchema[] =
    "create table t(id integer primary key, name text, r real, b blob, n, d text, dt text, "
    "tm text);"
    "insert into t values(1, 'one', 1.5, x'00ff10', null, '2020-02-29', '2020-02-29 13:14:15', "
    "'13:14:15');"
    "insert into t values(2, 'two', -2.25, x'', 7, '1999-12-31', '1969-12-31 23:59:59', "
    "'00:00:00');"
    "insert into t values(3, '2038-01-19 03:14:08', 1e300, null, 'x', 'bad-date..', "
    "'3000-12-31 23:59:59', '25:61:61');"
    "create table tx(k integer, part integer, payload text);";

void MakeDb(const std::string& strPath, const std::string& strKey, const char* pszExtra) {
  CSQLite3Conn conn;
  conn.Open(strPath, !strKey.empty(), strKey);
  if (pszExtra != nullptr) conn.Execute(pszExtra);
  conn.Execute(kSchema);
  conn.Close();
}

void SetupNone(const std::string&) { CSQLite3Conn::SetStaticKey(""); }

void SetupPlain(const std::string& strDir) {
  CSQLite3Conn::SetStaticKey("");
  MakeDb(strDir + "/plain.db", "", nullptr);
}

void SetupKeyed(const std::string& strDir) {
  CSQLite3Conn::SetStaticKey("");
  MakeDb(strDir + "/keyed.db", kRawKeyA, nullptr);
}

void SetupKeyedWal(const std::string& strDir) {
  CSQLite3Conn::SetStaticKey("");
  MakeDb(strDir + "/keyed.db", kRawKeyA, "PRAGMA journal_mode=WAL");
}

// Opens; returns false (after recording) when the open failed.
bool OpenConn(CFaultRun& run, CSQLite3Conn& conn, const char* pszDb, bool bEncrypt,
              const std::string& strKey) {
  const std::string strPath = run.Path(pszDb);
  const bool bOpened = run.Call("open", [&] {
    conn.Open(strPath, bEncrypt, strKey);
    return SValue::Bool(conn.IsOpen());
  });
  if (!bOpened && conn.IsOpen()) run.Problem("Open threw and left the connection open");
  return bOpened;
}

void CloseConn(CFaultRun& run, CSQLite3Conn& conn) {
  run.Call(
      "close", [&] { return SValue::Bool(conn.Close()); }, &conn);
  run.Call("is-open", [&] { return SValue::Bool(conn.IsOpen()); });
}

// Opens `pszDb`, reads a row through a recordset, closes.
void OpenAndRead(CFaultRun& run, const char* pszDb, bool bEncrypt, const std::string& strKey) {
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, pszDb, bEncrypt, strKey)) return;
  const std::string strQuery = "select count(*), max(name) from t";
  {
    CSQLite3Recordset rs;
    if (run.Call("query", [&] { return SValue::Bool(conn.Execute(strQuery, rs)); })) {
      run.Call("eof", [&] { return SValue::Bool(rs.IsEOF()); });
      run.CallRead("count", [&] { return SValue::Int(rs.GetInt64(0)); });
      run.CallRead("max", [&] { return SValue::Text(rs.GetString(1)); });
    }
    run.Call("detach", [&] {
      rs.Detach();
      return SValue::Bool(rs.IsAttach());
    });
  }
  const std::string strWrite = "insert into t(name) values('written')";
  run.Call("write", [&] { return SValue::Bool(conn.Execute(strWrite)); });
  CloseConn(run, conn);
}

void BodyOpenNew(CFaultRun& run) {
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, "new.db", false, "")) return;
  const std::string strDdl = "create table n(x)";
  run.Call("create", [&] { return SValue::Bool(conn.Execute(strDdl)); });
  CloseConn(run, conn);
}

void BodyOpenPlain(CFaultRun& run) { OpenAndRead(run, "plain.db", false, ""); }

void BodyOpenKey(CFaultRun& run) { OpenAndRead(run, "keyed.db", true, kRawKeyA); }

void BodyOpenDefaultKey(CFaultRun& run) {
  const std::string strKey = kRawKeyA;
  run.Call("set-static-key", [&] {
    CSQLite3Conn::SetStaticKey(strKey);
    return SValue::Void();
  });
  run.Call("get-static-key", [&] {
    std::string str;
    CSQLite3Conn::GetStaticKey(str);
    return SValue::Bool(str == strKey);
  });
  OpenAndRead(run, "keyed.db", true, "");
  CSQLite3Conn::SetStaticKey("");
}

void BodyOpenWrongKey(CFaultRun& run) { OpenAndRead(run, "keyed.db", true, kRawKeyB); }

void BodyOpenEmptyKey(CFaultRun& run) { OpenAndRead(run, "plain.db", true, ""); }

void BodyExecuteTexts(CFaultRun& run) {
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, "keyed.db", true, kRawKeyA)) return;
  const std::vector<std::string> vecTexts = {
      "create table a(x integer, y text)",
      "create table b(z); create index ia on a(y); create view v as select x from a;",
      "insert into a values(1, 'one')",
      "insert into a values(2, 'two'); insert into b values(x'0102'); update a set x = x + 10;"
      " delete from a where x = 12;",
      "insert into a values(3, 'three'); insert into nosuch values(1);",
      "",
      "drop view v; drop index ia; alter table b rename to c;",
  };
  for (const auto& strSql : vecTexts) {
    run.Call("execute", [&] { return SValue::Bool(conn.Execute(strSql)); });
  }
  CloseConn(run, conn);
}

std::string InsertText(int iTxn) {
  std::string str;
  for (int iPart = 0; iPart < 3; ++iPart) {
    str += "insert into tx values(" + std::to_string(iTxn) + ", " + std::to_string(iPart) +
           ", 'payload of " + std::to_string(iTxn) + "');";
  }
  return str;
}

// Ends transaction `iTxn` (after its inserts ran, or failed) with Commit or
// Rollback, and records what the file must show.
void EndTxn(CFaultRun& run, CSQLite3Conn& conn, int iTxn, bool bInserted, bool bCommit) {
  if (bInserted && bCommit) {
    bool bCommitted = false;
    run.Call(
        "commit", [&] { return SValue::Bool(bCommitted = conn.Commit()); }, &conn);
    if (bCommitted) {
      run.NoteTxn(iTxn, ETxn::kCommitted);
      return;
    }
  }
  bool bRolledBack = false;
  run.Call(
      "rollback", [&] { return SValue::Bool(bRolledBack = conn.Rollback()); }, &conn);
  run.NoteTxn(iTxn, bRolledBack ? ETxn::kRolledBack : bInserted ? ETxn::kUnknown : ETxn::kAnyRows);
}

// Begin, three inserts in one text; true when the inserts ran.
bool BeginAndInsert(CFaultRun& run, CSQLite3Conn& conn, int iTxn, bool& bBegun) {
  bBegun = false;
  run.Call(
      "begin", [&] { return SValue::Bool(bBegun = conn.Begin()); }, &conn);
  if (!bBegun) return false;
  const std::string strSql = InsertText(iTxn);
  bool bInserted = false;
  run.Call("insert", [&] { return SValue::Bool(bInserted = conn.Execute(strSql)); });
  return bInserted;
}

void RunTxn(CFaultRun& run, CSQLite3Conn& conn, int iTxn, bool bCommit) {
  bool bBegun = false;
  const bool bInserted = BeginAndInsert(run, conn, iTxn, bBegun);
  if (bBegun) EndTxn(run, conn, iTxn, bInserted, bCommit);
}

// Transaction `iTxn` left open and ended by `end` (a close or a destruction,
// both of which commit). `pbClosed`, when given, is set by `end` to Close's
// result: true means the transaction was committed, fault or not.
template <class F>
void TxnEndedByClose(CFaultRun& run, CSQLite3Conn& conn, int iTxn, const char* pszLabel, F&& end,
                     const bool* pbClosed = nullptr) {
  bool bBegun = false;
  const bool bInserted = BeginAndInsert(run, conn, iTxn, bBegun);
  if (!bBegun) return;
  if (!bInserted) {
    // Closing would commit the inserts that did run: undo them first.
    EndTxn(run, conn, iTxn, false, false);
    run.Call(pszLabel, end);
    return;
  }
  run.Call(pszLabel, end, pbClosed != nullptr ? &conn : nullptr);
  // Without any fault the commit in Close or in the destructor keeps it;
  // Close returning true never hides a lost transaction.
  const bool bClosed = pbClosed != nullptr && *pbClosed;
  run.NoteTxn(iTxn, !run.Fired() || bClosed ? ETxn::kCommitted : ETxn::kUnknown);
}

void BodyTransactionsIn(CFaultRun& run, const char* pszDb, bool bEncrypt) {
  const std::string strKey = bEncrypt ? kRawKeyA : "";
  {
    auto pConn = std::make_unique<CSQLite3Conn>();
    if (!OpenConn(run, *pConn, pszDb, bEncrypt, strKey)) return;
    RunTxn(run, *pConn, 1, true);
    RunTxn(run, *pConn, 2, false);
    RunTxn(run, *pConn, 3, true);
    TxnEndedByClose(run, *pConn, 4, "destroy", [&] {
      pConn.reset();
      return SValue::Void();
    });
    // Whatever ended early, the destruction runs under the fault as well.
    run.Call("destroy-rest", [&] {
      pConn.reset();
      return SValue::Void();
    });
  }
  auto pConn = std::make_unique<CSQLite3Conn>();
  if (OpenConn(run, *pConn, pszDb, bEncrypt, strKey)) {
    RunTxn(run, *pConn, 5, true);
    bool bClosed = false;
    TxnEndedByClose(
        run, *pConn, 6, "close", [&] { return SValue::Bool(bClosed = pConn->Close()); }, &bClosed);
  }
  run.Call("destroy-rest", [&] {
    pConn.reset();
    return SValue::Void();
  });
}

void BodyTransactionsKeyed(CFaultRun& run) { BodyTransactionsIn(run, "keyed.db", true); }

void BodyTransactionsPlain(CFaultRun& run) { BodyTransactionsIn(run, "plain.db", false); }

// Open on an open object commits and closes the first connection; moves
// hand the handle over.
void BodyReopenAndMove(CFaultRun& run) {
  const std::string strPath = run.Path("keyed.db");
  const std::string strKey = kRawKeyA;
  auto pConn = std::make_unique<CSQLite3Conn>();
  if (OpenConn(run, *pConn, "keyed.db", true, strKey)) {
    TxnEndedByClose(run, *pConn, 1, "open-on-open", [&] {
      pConn->Open(strPath, true, strKey);
      return SValue::Bool(pConn->IsOpen());
    });
    RunTxn(run, *pConn, 2, true);
    CSQLite3Conn other(std::move(*pConn));
    run.Call("moved-from", [&] { return SValue::Bool(pConn->IsOpen()); });
    RunTxn(run, other, 3, true);
    // Move assignment onto an open connection closes that one; the open
    // transaction travels with the handle and is ended through its new owner.
    OpenConn(run, *pConn, "keyed.db", true, strKey);
    bool bBegun = false;
    const bool bInserted = BeginAndInsert(run, other, 4, bBegun);
    run.Call("move-assign", [&] {
      *pConn = std::move(other);
      return SValue::Bool(pConn->IsOpen());
    });
    if (bBegun) EndTxn(run, *pConn, 4, bInserted, true);
  }
  run.Call("destroy", [&] {
    pConn.reset();
    return SValue::Void();
  });
}

void BodyPreparedInsert(CFaultRun& run) {
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, "keyed.db", true, kRawKeyA)) return;
  sqlite3_stmt* pStmt = nullptr;
  const std::string strSql = "insert into tx values(?1, ?2, 'prepared')";
  run.Call("prepare", [&] {
    return SValue::Int(
        sqlite3_prepare_v2(conn.GetConnectPtr(), strSql.c_str(), -1, &pStmt, nullptr));
  });
  if (pStmt == nullptr) {
    CloseConn(run, conn);
    return;
  }
  for (int iTxn = 1; iTxn <= 2; ++iTxn) {
    bool bBegun = false;
    run.Call(
        "begin", [&] { return SValue::Bool(bBegun = conn.Begin()); }, &conn);
    if (!bBegun) continue;
    bool bInserted = true;
    for (int iPart = 0; iPart < 3 && bInserted; ++iPart) {
      sqlite3_bind_int(pStmt, 1, iTxn);
      sqlite3_bind_int(pStmt, 2, iPart);
      bInserted = run.Call("step", [&] { return SValue::Bool(conn.Execute(pStmt)); });
      run.Call("reset", [&] { return SValue::Int(sqlite3_reset(pStmt)); });
    }
    EndTxn(run, conn, iTxn, bInserted, iTxn == 1);
  }
  // A query statement stepped through Execute is an error: it yields a row.
  sqlite3_stmt* pQuery = nullptr;
  sqlite3_prepare_v2(conn.GetConnectPtr(), "select 1", -1, &pQuery, nullptr);
  run.Call("step-query", [&] { return SValue::Bool(conn.Execute(pQuery)); });
  sqlite3_finalize(pQuery);
  run.Call("step-null",
           [&] { return SValue::Bool(conn.Execute(static_cast<sqlite3_stmt*>(nullptr))); });
  run.Call("close-while-prepared", [&] { return SValue::Bool(conn.Close()); });
  sqlite3_finalize(pStmt);
  CloseConn(run, conn);
}

// Every accessor by index and by name on the current row.
void ReadRow(CFaultRun& run, CSQLite3Recordset& rs, const std::vector<std::string>& vecNames) {
  const int iCount = static_cast<int>(vecNames.size());
  for (int i = 0; i < iCount + 1; ++i) {  // one index past the end
    const std::string& strName = i < iCount ? vecNames[i] : vecNames[0] + "?";
    run.CallRead("type", [&] { return SValue::Int(rs.GetFieldType(i)); });
    run.CallRead("null", [&] { return SValue::Bool(rs.IsNull(i)); });
    run.CallRead("null@", [&] { return SValue::Bool(rs.IsNull(strName)); });
    run.CallRead("string", [&] { return SValue::Text(rs.GetString(i)); });
    run.CallRead("string@", [&] { return SValue::Text(rs.GetString(strName)); });
    run.CallRead("int", [&] { return SValue::Int(rs.GetInt(i)); });
    run.CallRead("int@", [&] { return SValue::Int(rs.GetInt(strName)); });
    run.CallRead("int64", [&] { return SValue::Int(rs.GetInt64(i)); });
    run.CallRead("int64@", [&] { return SValue::Int(rs.GetInt64(strName)); });
    run.CallRead("double", [&] { return SValue::Real(rs.GetDouble(i)); });
    run.CallRead("double@", [&] { return SValue::Real(rs.GetDouble(strName)); });
    run.CallRead("blob", [&] { return SValue::Ptr(rs.GetBlob(i)); });
    run.CallRead("bytes", [&] { return SValue::Int(rs.GetFieldBytes(i)); });
    run.CallRead("blob@", [&] { return SValue::Ptr(rs.GetBlob(strName)); });
    run.CallRead("bytes@", [&] { return SValue::Int(rs.GetFieldBytes(strName)); });
    run.CallRead("datetime", [&] { return SValue::Int(rs.GetDateTime(i)); });
    run.CallRead("datetime@", [&] { return SValue::Int(rs.GetDateTime(strName)); });
    run.CallRead("date", [&] { return SValue::Int(rs.GetDate(i)); });
    run.CallRead("date@", [&] { return SValue::Int(rs.GetDate(strName)); });
    run.CallRead("time", [&] { return SValue::Int(rs.GetTime(i)); });
    run.CallRead("time@", [&] { return SValue::Int(rs.GetTime(strName)); });
    run.CallRead("strdate", [&] { return SValue::Text(rs.GetStrDate(i)); });
    run.CallRead("strdate@", [&] { return SValue::Text(rs.GetStrDate(strName)); });
  }
}

void BodyQueryWalk(CFaultRun& run) {
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, "keyed.db", true, kRawKeyA)) return;
  {
    CSQLite3Recordset rs;
    const std::string strQuery =
        "select id, name, r, b, n, d, dt, tm, id * 2 as twice, name as id from t order by id";
    if (run.Call("query", [&] { return SValue::Bool(conn.Execute(strQuery, rs)); })) {
      std::vector<std::string> vecNames;
      run.Call("names", [&] { return SValue::Bool(rs.GetFieldNames(vecNames)); });
      run.Call("count", [&] { return SValue::Int(rs.GetFieldCount()); });
      for (int i = 0; i < rs.GetFieldCount(); ++i) {
        run.Call("name", [&] { return SValue::Text(rs.GetFieldName(i)); });
      }
      for (const auto& strName : vecNames) {
        run.Call("index", [&] { return SValue::Int(rs.GetFieldIndex(strName)); });
      }
      if (vecNames.empty()) vecNames.push_back("id");
      for (int iPass = 0; iPass < 2; ++iPass) {
        for (int iRow = 0; iRow < 5 && !rs.IsEOF(); ++iRow) {
          ReadRow(run, rs, vecNames);
          run.Call("next", [&] { return SValue::Bool(rs.Next()); });
        }
        run.Call("eof", [&] { return SValue::Bool(rs.IsEOF()); });
        run.Call("first", [&] { return SValue::Bool(rs.First()); });
      }
      // Reading at the end is not refused.
      while (!rs.IsEOF()) {
        if (!run.Call("next", [&] { return SValue::Bool(rs.Next()); })) break;
      }
      ReadRow(run, rs, vecNames);
    }
    run.Call("close-while-attached", [&] { return SValue::Bool(conn.Close()); });
    run.Call("detach", [&] {
      rs.Detach();
      return SValue::Bool(rs.IsAttach());
    });
    // A text without a statement leaves the recordset as it is.
    const std::string strNothing = "  -- nothing";
    run.Call("query-nothing", [&] { return SValue::Bool(conn.Execute(strNothing, rs)); });
    const std::string strBad = "select * from nosuch";
    run.Call("query-bad", [&] { return SValue::Bool(conn.Execute(strBad, rs)); });
  }
  CloseConn(run, conn);
}

// A transaction open at Close: a commit that fails keeps the connection open
// with the fault's code. A Close that returns true while the transaction is
// still open has committed it; when the failed commit made the engine roll
// the transaction back, the refused Close was the report, and the rows are
// gone.
void BodyCloseFailingCommit(CFaultRun& run) {
  auto pConn = std::make_unique<CSQLite3Conn>();
  if (OpenConn(run, *pConn, "keyed.db", true, kRawKeyA)) {
    bool bBegun = false;
    const bool bInserted = BeginAndInsert(run, *pConn, 1, bBegun);
    if (bBegun && !bInserted) EndTxn(run, *pConn, 1, false, false);
    bool bClosed = false;
    for (int iTry = 0; iTry < 2 && !bClosed; ++iTry) {
      const bool bOpenTxn = sqlite3_get_autocommit(pConn->GetConnectPtr()) == 0;
      run.Call(
          "close", [&] { return SValue::Bool(bClosed = pConn->Close()); }, pConn.get());
      if (bClosed && bInserted) run.NoteTxn(1, bOpenTxn ? ETxn::kCommitted : ETxn::kRolledBack);
      if (!bClosed) {
        run.Call("open-after-refused-close", [&] { return SValue::Bool(pConn->IsOpen()); });
      }
    }
    if (!bClosed && bInserted) run.NoteTxn(1, ETxn::kUnknown);
  }
  run.Call("destroy", [&] {
    pConn.reset();
    return SValue::Void();
  });
}

// Another connection recreates the table a finished walk read: First reads
// the new columns (a long name among them, which the copy must allocate), or,
// should that run out of memory, stands on no row with no columns, never on
// the old ones.
void BodySchemaChange(CFaultRun& run) {
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, "keyed.db", true, kRawKeyA)) return;
  {
    CSQLite3Recordset rs;
    const std::string strQuery = "select * from t order by id";
    if (run.Call("query", [&] { return SValue::Bool(conn.Execute(strQuery, rs)); })) {
      while (run.Call("next", [&] { return SValue::Bool(rs.Next()); }) && !rs.IsEOF()) {
      }
      {
        CSQLite3Conn other;
        if (OpenConn(run, other, "keyed.db", true, kRawKeyA)) {
          const std::string strChange =
              "drop table t; create table t(x integer, id text, a_column_name_of_some_length);"
              "insert into t values(9, 'nine', 0);";
          run.Call("recreate", [&] { return SValue::Bool(other.Execute(strChange)); });
          CloseConn(run, other);
        }
      }
      run.Call("first", [&] { return SValue::Bool(rs.First()); });
      run.Call("count", [&] { return SValue::Int(rs.GetFieldCount()); });
      run.Call("index", [&] { return SValue::Int(rs.GetFieldIndex("id")); });
      run.CallRead("id", [&] { return SValue::Text(rs.GetString("id")); });
      run.CallRead("x", [&] { return SValue::Int(rs.GetInt(0)); });
    }
  }
  CloseConn(run, conn);
}

// A prepared query lent to a recordset, run twice with different bindings:
// every failure leaves the statement and the recordset apart (the borrow
// ended), and every value read is the stored one.
void BodyStatementQuery(CFaultRun& run) {
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, "keyed.db", true, kRawKeyA)) return;
  {
    Ombrel::CSQLite3Statement stmt;
    const std::string strSql =
        "select id, name, r, name || ' and a longer text' as tail from t "
        "where id >= :from order by id";
    if (run.Call("prepare", [&] { return SValue::Bool(stmt.Prepare(conn, strSql)); })) {
      CSQLite3Recordset rs;
      for (int iFrom = 1; iFrom <= 2; ++iFrom) {
        run.Call("bind", [&] {
          stmt.Bind(":from", iFrom);
          return SValue::Void();
        });
        if (!run.Call("statement-query", [&] { return SValue::Bool(stmt.Query(rs)); })) continue;
        for (int iRow = 0; iRow < 3 && !rs.IsEOF(); ++iRow) {
          run.CallRead("id", [&] { return SValue::Int(rs.GetInt64("id")); });
          run.CallRead("r", [&] { return SValue::Text(rs.GetString("r")); });
          run.CallRead("tail", [&] { return SValue::Text(rs.GetString("tail")); });
          run.Call("next", [&] { return SValue::Bool(rs.Next()); });
        }
        run.Call("step-result", [&] { return SValue::Int(rs.GetStepResult()); });
      }
    }
  }
  CloseConn(run, conn);
}

// Keying a new file: the key is applied whole, or Open throws and the
// object is closed; the file then takes a transaction.
void BodyOpenNewKeyed(CFaultRun& run) {
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, "new.db", true, kRawKeyA)) return;
  const std::string strDdl = "create table tx(k integer, part integer, payload text)";
  if (run.Call("create", [&] { return SValue::Bool(conn.Execute(strDdl)); })) {
    RunTxn(run, conn, 1, true);
  }
  CloseConn(run, conn);
}

// Whole-file members: ExportTo and ConvertFile. Whatever the fault, the
// source keeps its bytes unless a conversion succeeded, no partial target or
// sibling is left, and nothing stays attached. The checks run between calls,
// where no fault fires.

// What the file at `strPath` holds when it opens with the keying and checks
// whole: its rows of t; "" when it does not open or check.
std::string ReadWhole(const std::string& strPath, bool bEncrypt, const std::string& strKey) {
  try {
    CSQLite3Conn conn;
    conn.Open(strPath, bEncrypt, strKey);
    CSQLite3Recordset rs;
    conn.Execute("PRAGMA integrity_check", rs);
    if (rs.GetString(0) != "ok") return "";
    conn.Execute("select group_concat(id || name || quote(b), ';') from t", rs);
    return rs.GetString(0);
  } catch (const Ombrel::CSQlite3Error&) {
    return "";
  }
}

bool AnyFileOf(const std::string& strPath) {
  for (const char* pszSuffix : {"", "-journal", "-wal", "-shm"}) {
    if (ombrel_test::ReadFileBytes(strPath + pszSuffix).size() > 0 ||
        std::ifstream(strPath + pszSuffix).good()) {
      return true;
    }
  }
  return false;
}

// Runs an ExportTo or ConvertFile call. Three failures carry another code
// than the fault's, by the engine's doing, and are recorded as values here:
//   - its export function reports every failure of the statements it runs as
//     SQLITE_ERROR, with the failure's own message;
//   - a failed read of the salt while a key is applied makes the key not fit
//     (SQLITE_NOTADB) at the first read;
//   - integrity_check reports a failed read among its findings, which
//     ConvertFile throws as a failed check (SQLITE_CORRUPT).
// The message must then name a fault the harness injects.
template <class F>
bool CallExport(CFaultRun& run, const char* pszLabel, F&& fn) {
  std::string strEngineMsg;
  const bool bReturned = run.Call(pszLabel, [&] {
    try {
      fn();
    } catch (const Ombrel::CSQlite3Error& e) {
      if (e.ErrCode() != SQLITE_ERROR && e.ErrCode() != SQLITE_NOTADB &&
          e.ErrCode() != SQLITE_CORRUPT) {
        throw;
      }
      strEngineMsg = e.ErrMsg();
      return SValue::Int(e.ErrCode());
    }
    return SValue::Void();
  });
  if (strEngineMsg.empty()) return bReturned;
  static const char* const kFaultTexts[] = {"disk I/O error",
                                            "database or disk is full",
                                            "out of memory",
                                            "unable to open database file",
                                            "file is encrypted or is not a database",
                                            "unable to get the page",
                                            "does not read back with its key",
                                            "malformed database schema"};
  bool bFault = false;
  for (const char* psz : kFaultTexts) {
    bFault = bFault || strEngineMsg.find(psz) != std::string::npos;
  }
  if (!bFault) run.Problem(std::string(pszLabel) + " failed without a fault: " + strEngineMsg);
  return false;
}

void BodyExportTo(CFaultRun& run, const char* pszSource, const std::string& strSourceKey,
                  bool bEncryptTo, const std::string& strKeyTo) {
  const std::string strSource = run.Path(pszSource);
  const std::string strTarget = run.Path("copy.db");
  const std::string strBytes = ombrel_test::ReadFileBytes(strSource);
  const std::string strRows = ReadWhole(strSource, !strSourceKey.empty(), strSourceKey);
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, pszSource, !strSourceKey.empty(), strSourceKey)) return;
  const bool bExported =
      CallExport(run, "export", [&] { conn.ExportTo(strTarget, bEncryptTo, strKeyTo); });
  if (bExported && ReadWhole(strTarget, bEncryptTo, strKeyTo) != strRows) {
    run.Problem("the copy does not hold the source's rows: [" +
                ReadWhole(strTarget, bEncryptTo, strKeyTo) + "] for [" + strRows + "]");
  }
  if (!bExported && AnyFileOf(strTarget)) run.Problem("a failed export left a partial target");
  if (ombrel_test::ReadFileBytes(strSource) != strBytes)
    run.Problem("the export changed the source");
  if (sqlite3_db_filename(conn.GetConnectPtr(), "ombrel_export") != nullptr) {
    // Detaching needs memory too: only when every allocation from the fault
    // on fails may the copy stay attached.
    int iProbe = SQLITE_NOMEM;
    run.Call("probe", [&] {
      iProbe = sqlite3_exec(conn.GetConnectPtr(), "select 1", nullptr, nullptr, nullptr);
      return SValue::Void();
    });
    if (iProbe == SQLITE_OK) {
      run.Problem("the copy is still attached");
    }
  }
  const std::string strWrite = "insert into t(name) values('after')";
  run.Call("write", [&] { return SValue::Bool(conn.Execute(strWrite)); });
  CloseConn(run, conn);
}

void BodyExportKeyedToPlain(CFaultRun& run) { BodyExportTo(run, "keyed.db", kRawKeyA, false, ""); }

void BodyExportPlainToKeyed(CFaultRun& run) { BodyExportTo(run, "plain.db", "", true, kRawKeyB); }

void BodyConvert(CFaultRun& run, bool bEncryptTo, const std::string& strKeyTo, bool bWal) {
  const std::string strPath = run.Path("keyed.db");
  const std::string strBytes = ombrel_test::ReadFileBytes(strPath);
  const std::string strRows = ReadWhole(strPath, true, kRawKeyA);
  const bool bConverted = CallExport(run, "open-and-convert", [&] {
    CSQLite3Conn::ConvertFile(strPath, true, kRawKeyA, bEncryptTo, strKeyTo);
  });
  if (bConverted) {
    if (ReadWhole(strPath, bEncryptTo, strKeyTo) != strRows) {
      run.Problem("the converted file does not hold the rows");
    }
  } else if (!bWal && ombrel_test::ReadFileBytes(strPath) != strBytes) {
    run.Problem("a failed conversion changed the file");
  } else if (ReadWhole(strPath, true, kRawKeyA) != strRows) {
    run.Problem("a failed conversion left the file other than whole under the old key");
  }
  if (AnyFileOf(strPath + "-ombrel-convert")) run.Problem("the sibling copy is left");
}

void BodyConvertToOtherKey(CFaultRun& run) { BodyConvert(run, true, kRawKeyB, false); }

void BodyConvertWalToPlain(CFaultRun& run) { BodyConvert(run, false, "", true); }

// Bound statements inside scoped transactions: transaction 1 committed,
// 2 rolled back by the guard's destructor, 3 by Rollback(); then a bound
// query re-run over them and the connection's facts. A transaction whose
// guard is gone while the engine still has it open (the rollback failed) is
// committed or rolled back by the close: any of its rows may stay.
void EndGuard(CFaultRun& run, CSQLite3Conn& conn,
              std::unique_ptr<Ombrel::CSQLite3Transaction>& pTxn, int iTxn, bool bInserted,
              bool bCommit) {
  bool bCommitted = false;
  if (bInserted && bCommit) {
    run.Call("guard-commit", [&] {
      pTxn->Commit();
      bCommitted = true;
      return SValue::Void();
    });
  } else if (!bCommit && iTxn % 2 == 1) {
    run.Call("guard-rollback", [&] {
      pTxn->Rollback();
      return SValue::Void();
    });
  }
  run.Call("guard-destroy", [&] {
    pTxn.reset();
    return SValue::Void();
  });
  const bool bEnded = sqlite3_get_autocommit(conn.GetConnectPtr()) != 0;
  if (bCommitted) {
    run.NoteTxn(iTxn, ETxn::kCommitted);
  } else if (bInserted && bCommit) {
    run.NoteTxn(iTxn, bEnded ? ETxn::kUnknown : ETxn::kAnyRows);  // the commit failed
  } else {
    run.NoteTxn(iTxn, bEnded ? ETxn::kRolledBack : ETxn::kAnyRows);
  }
}

void BodyStatements(CFaultRun& run) {
  CSQLite3Conn conn;
  if (!OpenConn(run, conn, "keyed.db", true, kRawKeyA)) return;
  {
    Ombrel::CSQLite3Statement insert;
    const std::string strInsert = "insert into tx values(?1, ?2, :payload)";
    if (run.Call("stmt-prepare", [&] { return SValue::Bool(insert.Prepare(conn, strInsert)); })) {
      for (int iTxn = 1; iTxn <= 3; ++iTxn) {
        std::unique_ptr<Ombrel::CSQLite3Transaction> pTxn;
        if (!run.Call("guard-begin", [&] {
              pTxn = std::make_unique<Ombrel::CSQLite3Transaction>(conn);
              return SValue::Void();
            })) {
          continue;
        }
        const std::string strPayload = "payload of " + std::to_string(iTxn);
        bool bInserted = true;
        for (int iPart = 0; iPart < 3 && bInserted; ++iPart) {
          bInserted = run.Call("stmt-bind", [&] {
            insert.Bind(1, iTxn);
            insert.Bind(2, std::int64_t{iPart});
            insert.Bind(":payload", strPayload);
            return SValue::Void();
          });
          bInserted =
              bInserted && run.Call("stmt-execute", [&] { return SValue::Int(insert.Execute()); });
        }
        EndGuard(run, conn, pTxn, iTxn, bInserted, iTxn == 1);
      }
    }
    run.Call("last-rowid", [&] { return SValue::Int(conn.GetLastInsertRowId()); });
    run.Call("changes", [&] { return SValue::Int(conn.GetChanges()); });
    run.Call("busy-timeout", [&] { return SValue::Bool(conn.SetBusyTimeout(100)); });
    run.Call(
        "key-valid", [&] { return SValue::Bool(conn.IsKeyValid()); }, &conn);

    Ombrel::CSQLite3Statement query;
    CSQLite3Recordset rs;
    const std::string strQuery = "select k, part, payload from tx where k = ?1 order by part";
    if (run.Call("query-prepare", [&] { return SValue::Bool(query.Prepare(conn, strQuery)); })) {
      for (int iPass = 0; iPass < 2; ++iPass) {
        for (const int k : {1, 2}) {
          if (!run.Call("query-bind", [&] {
                query.Bind(1, k);
                return SValue::Void();
              })) {
            continue;
          }
          if (!run.Call("query", [&] { return SValue::Bool(query.Query(rs)); })) continue;
          for (int iRow = 0; iRow < 4 && !rs.IsEOF(); ++iRow) {
            run.CallRead("part", [&] { return SValue::Int(rs.GetInt(1)); });
            run.CallRead("payload", [&] { return SValue::Text(rs.GetString("payload")); });
            run.CallRead("is-null", [&] { return SValue::Bool(rs.IsNull(2)); });
            run.Call("next", [&] { return SValue::Bool(rs.Next()); });
          }
          run.Call("step-result", [&] { return SValue::Int(rs.GetStepResult()); });
        }
      }
    }
    // The statement goes first: the recordset is detached, nothing finalized twice.
    run.Call("query-finalize", [&] {
      query.Finalize();
      return SValue::Bool(rs.IsAttach());
    });
  }
  CloseConn(run, conn);
}

// Rekey to the other key: afterwards the file opens, whole, with exactly one
// of the two keys, the new one when Rekey returned. The check runs between
// calls, where no fault fires.
void BodyRekey(CFaultRun& run) {
  bool bRekeyed = false;
  {
    CSQLite3Conn conn;
    if (!OpenConn(run, conn, "keyed.db", true, kRawKeyA)) return;
    const std::string strNewKey = kRawKeyB;
    run.Call("rekey", [&] {
      conn.Rekey(strNewKey);
      bRekeyed = true;
      return SValue::Void();
    });
    run.Call(
        "key-valid", [&] { return SValue::Bool(conn.IsKeyValid()); }, &conn);
    CloseConn(run, conn);
  }
  const std::string strPath = run.Path("keyed.db");
  const std::string strOld = ReadWhole(strPath, true, kRawKeyA);
  const std::string strNew = ReadWhole(strPath, true, kRawKeyB);
  if (strOld.empty() == strNew.empty()) run.Problem("not exactly one key opens the file whole");
  if (bRekeyed && strNew.empty()) run.Problem("Rekey returned, and the new key does not open it");
}

}  // namespace

const std::vector<SScenario>& Scenarios() {
  static const std::vector<SScenario> vecScenarios = {
      {"OpenNewFile", &SetupNone, &BodyOpenNew, "new.db", ""},
      {"OpenNewKeyed", &SetupNone, &BodyOpenNewKeyed, "new.db", kRawKeyA},
      {"OpenPlain", &SetupPlain, &BodyOpenPlain, "plain.db", ""},
      {"OpenKey", &SetupKeyed, &BodyOpenKey, "keyed.db", kRawKeyA},
      {"OpenDefaultKey", &SetupKeyed, &BodyOpenDefaultKey, "keyed.db", kRawKeyA},
      {"OpenWrongKey", &SetupKeyed, &BodyOpenWrongKey, "keyed.db", kRawKeyA},
      {"OpenEmptyKey", &SetupPlain, &BodyOpenEmptyKey, "plain.db", ""},
      {"ExecuteTexts", &SetupKeyed, &BodyExecuteTexts, "keyed.db", kRawKeyA},
      {"PreparedInsert", &SetupKeyed, &BodyPreparedInsert, "keyed.db", kRawKeyA},
      {"TransactionsKeyed", &SetupKeyed, &BodyTransactionsKeyed, "keyed.db", kRawKeyA},
      {"TransactionsPlain", &SetupPlain, &BodyTransactionsPlain, "plain.db", ""},
      {"TransactionsWal", &SetupKeyedWal, &BodyTransactionsKeyed, "keyed.db", kRawKeyA},
      {"QueryWalk", &SetupKeyed, &BodyQueryWalk, "keyed.db", kRawKeyA},
      {"ReopenAndMove", &SetupKeyed, &BodyReopenAndMove, "keyed.db", kRawKeyA},
      {"SchemaChange", &SetupKeyed, &BodySchemaChange, "keyed.db", kRawKeyA},
      {"StatementQuery", &SetupKeyed, &BodyStatementQuery, "keyed.db", kRawKeyA},
      {"CloseFailingCommit", &SetupKeyed, &BodyCloseFailingCommit, "keyed.db", kRawKeyA},
      {"CloseFailingCommitWal", &SetupKeyedWal, &BodyCloseFailingCommit, "keyed.db", kRawKeyA},
      {"ExportKeyedToPlain", &SetupKeyed, &BodyExportKeyedToPlain, nullptr, nullptr},
      {"ExportPlainToKeyed", &SetupPlain, &BodyExportPlainToKeyed, nullptr, nullptr},
      {"ConvertToOtherKey", &SetupKeyed, &BodyConvertToOtherKey, nullptr, nullptr},
      {"ConvertWalToPlain", &SetupKeyedWal, &BodyConvertWalToPlain, nullptr, nullptr},
      {"Statements", &SetupKeyed, &BodyStatements, "keyed.db", kRawKeyA},
      {"StatementsWal", &SetupKeyedWal, &BodyStatements, "keyed.db", kRawKeyA},
      // Under I/O faults the engine's rekey can report success and keep the
      // old key, as under memory faults, and then leave a lock or a hot
      // journal behind, so that Rekey's check fails with SQLITE_BUSY or
      // SQLITE_READONLY_ROLLBACK rather than the fault's code. The file still
      // opens whole under exactly one key; only the code differs.
      {"Rekey", &SetupKeyed, &BodyRekey, nullptr, nullptr, false},
  };
  return vecScenarios;
}

}  // namespace ombrel_fault
