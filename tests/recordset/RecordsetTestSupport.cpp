/*
 * Builds typed values, writes them to table v and reads them back as a recordset, so that a test
 * controls the storage class of what it reads. Values go in through a statement prepared directly
 * on the SQLite handle, while the other SQL runs through the connection under test. The fixture's
 * connection is shared by all of these steps, and it can close at the end only when no statement
 * is left on it.
 */
#include "RecordsetTestSupport.h"

namespace ombrel_test {

SValue Null() { return SValue(); }

SValue Integer(std::int64_t iValue) {
  SValue value;
  value.eKind = SValue::EKind::kInteger;
  value.iInteger = iValue;
  return value;
}

SValue Real(double dValue) {
  SValue value;
  value.eKind = SValue::EKind::kReal;
  value.dReal = dValue;
  return value;
}

SValue Text(const std::string& strText) {
  SValue value;
  value.eKind = SValue::EKind::kText;
  value.strBytes = strText;
  return value;
}

SValue Blob(const std::string& strBytes) {
  SValue value;
  value.eKind = SValue::EKind::kBlob;
  value.strBytes = strBytes;
  return value;
}

// Walks SQLite's own list of the connection's prepared statements, so it counts those made by a
// recordset and those prepared directly alike, until they are finalized.
int LiveStatements(sqlite3* pDb) {
  int iCount = 0;
  for (sqlite3_stmt* p = sqlite3_next_stmt(pDb, nullptr); p != nullptr;
       p = sqlite3_next_stmt(pDb, p)) {
    ++iCount;
  }
  return iCount;
}

void RecordsetTest::SetUp() {
  TempDirTest::SetUp();
  // A failed assertion leaves SetUp here, so the table is not created on a connection that did not
  // open.
  ASSERT_NO_THROW(m_conn.Open(DbPath(), true, kRawKeyA));
  Exec("create table v(id integer primary key, x)");
}

void RecordsetTest::TearDown() {
  EXPECT_TRUE(m_conn.Close()) << "a statement was left alive";
  TempDirTest::TearDown();
}

void RecordsetTest::Store(const std::vector<SValue>& vecValues) {
  sqlite3* pDb = m_conn.GetConnectPtr();
  ASSERT_NE(pDb, nullptr);
  // With v emptied, ids start at 1 again and follow the order of the vector, which is what lets
  // "order by id" return the values in that order.
  Exec("begin; delete from v;");
  sqlite3_stmt* pStmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(pDb, "insert into v(x) values(?1)", -1, &pStmt, nullptr), SQLITE_OK);
  for (const SValue& value : vecValues) {
    int iBind = SQLITE_OK;
    // The length comes from the string, not from a terminator, so "a\0b" binds as 3 bytes. An
    // empty string binds as a value of length 0, not as NULL, because data() is not a null
    // pointer.
    const int iBytes = static_cast<int>(value.strBytes.size());
    switch (value.eKind) {
      case SValue::EKind::kNull:
        iBind = sqlite3_bind_null(pStmt, 1);
        break;
      case SValue::EKind::kInteger:
        iBind = sqlite3_bind_int64(pStmt, 1, value.iInteger);
        break;
      case SValue::EKind::kReal:
        iBind = sqlite3_bind_double(pStmt, 1, value.dReal);
        break;
      case SValue::EKind::kText:
        iBind = sqlite3_bind_text(pStmt, 1, value.strBytes.data(), iBytes, SQLITE_TRANSIENT);
        break;
      case SValue::EKind::kBlob:
        iBind = sqlite3_bind_blob(pStmt, 1, value.strBytes.data(), iBytes, SQLITE_TRANSIENT);
        break;
    }
    EXPECT_EQ(iBind, SQLITE_OK);
    EXPECT_EQ(sqlite3_step(pStmt), SQLITE_DONE);
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    sqlite3_reset(pStmt);
  }
  // Left alive, this statement would be counted by LiveStatements and would keep the connection
  // from closing in TearDown.
  sqlite3_finalize(pStmt);
  Exec("commit");
}

void RecordsetTest::Load(const std::vector<SValue>& vecValues, Ombrel::CSQLite3Recordset& rs) {
  Store(vecValues);
  Query("select x from v order by id", rs);
}

void RecordsetTest::Exec(const std::string& strSql) {
  try {
    // A false result and an exception both count as failures but do not end the test.
    EXPECT_TRUE(m_conn.Execute(strSql)) << strSql;
  } catch (const Ombrel::CSQlite3Error& e) {
    ADD_FAILURE() << strSql << ": code " << e.ErrCode() << " " << e.ErrMsg();
  }
}

void RecordsetTest::Query(const std::string& strSql, Ombrel::CSQLite3Recordset& rs) {
  try {
    EXPECT_TRUE(m_conn.Execute(strSql, rs)) << strSql;
  } catch (const Ombrel::CSQlite3Error& e) {
    ADD_FAILURE() << strSql << ": code " << e.ErrCode() << " " << e.ErrMsg();
  }
}

}  // namespace ombrel_test
