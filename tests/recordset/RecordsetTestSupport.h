// Helpers of the recordset tests: a fixture with an open keyed connection, and
// values of every storage class written through bound statements.
#ifndef OMBREL_TESTS_RECORDSET_RECORDSETTESTSUPPORT_H
#define OMBREL_TESTS_RECORDSET_RECORDSETTESTSUPPORT_H

#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace ombrel_test {

// One value to store, of any storage class. Text and blobs are bound with
// their explicit length, so they may hold NUL bytes.
struct SValue {
  enum class EKind { kNull, kInteger, kReal, kText, kBlob };
  EKind eKind = EKind::kNull;
  std::int64_t iInteger = 0;
  double dReal = 0.0;
  std::string strBytes;
};

SValue Null();
SValue Integer(std::int64_t iValue);
SValue Real(double dValue);
SValue Text(const std::string& strText);
SValue Blob(const std::string& strBytes);

// The number of statements still alive on `pDb`.
int LiveStatements(sqlite3* pDb);

// A temporary directory per test and a connection, keyed with kRawKeyA,
// to the file "rs.db" in it, holding the table v(id integer primary key, x).
class RecordsetTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the rows of v by `vecValues`, in order, in one transaction.
  void Store(const std::vector<SValue>& vecValues);

  // Stores `vecValues` and queries them into `rs` ("select x from v order by
  // id"), which then stands on the first of them.
  void Load(const std::vector<SValue>& vecValues, Ombrel::CSQLite3Recordset& rs);

  // Runs `strSql` through the connection, failing the test when it throws.
  void Exec(const std::string& strSql);

  // Queries `strSql` into `rs`, failing the test unless Execute returns true.
  void Query(const std::string& strSql, Ombrel::CSQLite3Recordset& rs);

  std::string DbPath() const { return Path("rs.db"); }

  Ombrel::CSQLite3Conn m_conn;
};

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_RECORDSET_RECORDSETTESTSUPPORT_H
