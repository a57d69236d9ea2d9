// CSQLite3Transaction: an exception unwinding out of its scope rolls back;
// Commit keeps the work; a refused Commit throws and the destructor then
// rolls back; it cannot begin inside another transaction or on a closed
// connection.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQlite3Error;
using Ombrel::CSQLite3Recordset;
using Ombrel::CSQLite3Statement;
using Ombrel::CSQLite3Transaction;

static_assert(!std::is_copy_constructible_v<CSQLite3Transaction>);
static_assert(!std::is_move_constructible_v<CSQLite3Transaction>);
static_assert(!std::is_copy_assignable_v<CSQLite3Transaction>);
static_assert(!std::is_move_assignable_v<CSQLite3Transaction>);
static_assert(std::is_nothrow_destructible_v<CSQLite3Transaction>);

class TransactionTest : public ombrel_test::ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    m_conn.Open(Path("t.db"), true, ombrel_test::kRawKeyA);
    m_conn.Execute("create table t(id integer primary key, v)");
  }

  long long Rows() {
    return ombrel_test::RawQueryInt(Path("t.db"), ombrel_test::kRawKeyA, "select count(*) from t");
  }

  // Inserts `iRows` rows through a bound statement.
  void Insert(int iRows) {
    CSQLite3Statement insert;
    ASSERT_TRUE(insert.Prepare(m_conn, "insert into t(v) values(?1)"));
    for (int i = 0; i < iRows; ++i) {
      insert.Bind(1, i);
      insert.Execute();
    }
  }

  CSQLite3Conn m_conn;
};

TEST_F(TransactionTest, AnExceptionRollsBackAndCommitKeeps) {
  try {
    CSQLite3Transaction txn(m_conn);
    Insert(1000);
    throw std::runtime_error("the batch failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(m_conn.Begin());  // no transaction was left open
  EXPECT_TRUE(m_conn.Rollback());
  {
    CSQLite3Transaction txn(m_conn);
    EXPECT_TRUE(txn.IsActive());
    Insert(1000);
    txn.Commit();
    EXPECT_FALSE(txn.IsActive());
  }
  EXPECT_EQ(Rows(), 1000);
  {
    CSQLite3Transaction txn(m_conn);
    Insert(5);
    txn.Rollback();
    EXPECT_FALSE(txn.IsActive());
    txn.Rollback();  // ended already: nothing happens
    EXPECT_TRUE(
        ombrel_test::ThrowsDbError([&] { txn.Commit(); }, SQLITE_MISUSE,
                                   "CSQLite3Transaction::Commit, the transaction has ended"));
  }
  EXPECT_EQ(Rows(), 1000);
  // Closing the connection after the guard has gone commits nothing.
  {
    CSQLite3Transaction txn(m_conn);
    Insert(3);
  }
  EXPECT_TRUE(m_conn.Close());
  EXPECT_EQ(Rows(), 1000);
}

TEST_F(TransactionTest, ItCannotBeginWhereNoTransactionCan) {
  {
    CSQLite3Transaction outer(m_conn);
    EXPECT_TRUE(ombrel_test::ThrowsDbError([&] { CSQLite3Transaction inner(m_conn); }, SQLITE_ERROR,
                                           "cannot start a transaction within a transaction"));
    EXPECT_TRUE(outer.IsActive());
    Insert(2);
    outer.Commit();
  }
  EXPECT_EQ(Rows(), 2);
  CSQLite3Conn closed;
  EXPECT_TRUE(ombrel_test::ThrowsDbError([&] { CSQLite3Transaction txn(closed); }, SQLITE_MISUSE,
                                         "CSQLite3Transaction, the connection is not open"));
  // Another connection holds the write lock: busy once its timeout is over.
  CSQLite3Conn other;
  other.Open(Path("t.db"), true, ombrel_test::kRawKeyA);
  ASSERT_TRUE(other.SetBusyTimeout(50));
  CSQLite3Transaction held(m_conn);
  EXPECT_TRUE(ombrel_test::ThrowsDbError([&] { CSQLite3Transaction txn(other); }, SQLITE_BUSY,
                                         "database is locked"));
}

TEST_F(TransactionTest, ACommitRefusedByAReaderInAnotherProcessThrowsThenRollsBack) {
  int aToChild[2];
  int aToParent[2];
  ASSERT_EQ(::pipe(aToChild), 0);
  ASSERT_EQ(::pipe(aToParent), 0);
  Insert(1);  // something for the reader to hold
  const std::string strPath = Path("t.db");
  const pid_t pid = ombrel_fault::ForkChild([&] {
    ::close(aToChild[1]);
    ::close(aToParent[0]);
    CSQLite3Conn reader;
    reader.Open(strPath, true, ombrel_test::kRawKeyA);
    CSQLite3Recordset rs;
    reader.Execute("select v from t", rs);  // a shared lock while on a row
    std::int32_t iGo = rs.IsEOF() ? 1 : 0;
    ombrel_fault::WriteNumber(aToParent[1], iGo);
    ombrel_fault::ReadNumber(aToChild[0], iGo);  // until the parent is done
    return 0;
  });
  ::close(aToChild[0]);
  ::close(aToParent[1]);
  std::int32_t iReady = -1;
  ASSERT_TRUE(ombrel_fault::ReadNumber(aToParent[0], iReady));
  ASSERT_EQ(iReady, 0);
  {
    CSQLite3Transaction txn(m_conn);  // a reserved lock, which a reader allows
    Insert(10);
    EXPECT_TRUE(
        ombrel_test::ThrowsDbError([&] { txn.Commit(); }, SQLITE_BUSY, "database is locked"));
    EXPECT_TRUE(txn.IsActive());
  }
  ombrel_fault::WriteNumber(aToChild[1], 1);
  ::close(aToChild[1]);
  EXPECT_EQ(ombrel_fault::WaitChild(pid), 0);
  ::close(aToParent[0]);
  EXPECT_EQ(Rows(), 1);  // the ten rows were rolled back, not committed later
  EXPECT_TRUE(m_conn.Close());
  EXPECT_EQ(Rows(), 1);
}

}  // namespace
