// CSQLite3Statement: preparing, binding every type by index and by name,
// Execute and its change count, failures that leave the statement usable.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;
using Ombrel::CSQLite3Statement;
using ombrel_test::ThrowsDbError;

// Takes a statement through its life: prepare, bind, run, read back, fail and run again.
// StatementTest opens an encrypted database with an empty table t, and the tests prepare their own
// statements on it. The round-trip test sends each value through a bind and then through ReadBack,
// which queries the statement and returns the type, number and bytes that arrived. The other tests
// check the refusals, the counts that Execute returns, and that a statement can be bound and run
// again after success or failure.
static_assert(ombrel_test::kIsSoleOwner<CSQLite3Statement>);

}  // namespace

namespace ombrel_test {
// Declared by hand because HeaderAlone.cpp has no header, so the signature must match the one
// there. It stands outside the unnamed namespaces, since inside one it would name a different
// function and fail to link.
int ThrownByParameter(Ombrel::CSQLite3Statement& stmt, bool bByName);  // HeaderAlone.cpp
}  // namespace ombrel_test

namespace {

class StatementTest : public ombrel_test::ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    m_conn.Open(Path("s.db"), true, ombrel_test::kRawKeyA);
    // v has no declared type, so values are stored as they were bound. The unique u is what the
    // failing insert test runs into.
    m_conn.Execute("create table t(id integer primary key, v, u text unique)");
  }

  // The row count of t, read through a recordset of its own.
  long long Count() {
    CSQLite3Recordset rs;
    m_conn.Execute("select count(*) from t", rs);
    return rs.GetInt64(0);
  }

  CSQLite3Conn m_conn;
};

// What one bind wrote, read back through Query and the recordset.
struct SRead {
  // One of the SQLITE_ type codes. The two numbers below are filled for every type, by SQLite's
  // conversion where the value is not a number.
  int iType;
  std::int64_t iInt;
  double dReal;
  std::string strBytes;  // text or blob bytes
};

// The statement's first column must be called v, because the same field is read by index and by
// name and the two must agree.
SRead ReadBack(CSQLite3Statement& stmt) {
  CSQLite3Recordset rs;
  EXPECT_TRUE(stmt.Query(rs));
  EXPECT_FALSE(rs.IsEOF());
  // Braces evaluate from left to right, so the type is read before the numeric reads, which may
  // convert the value and make its type unreliable.
  SRead read{rs.GetFieldType(0), rs.GetInt64(0), rs.GetDouble(0), ""};
  if (read.iType == SQLITE_BLOB) {
    const auto* p = static_cast<const char*>(rs.GetBlob(0));
    // SQLite gives a null pointer for an empty blob, and assigning from null is undefined even for
    // zero bytes, so an empty literal stands in.
    read.strBytes.assign(p != nullptr ? p : "", static_cast<size_t>(rs.GetFieldBytes(0)));
  } else if (read.iType == SQLITE_TEXT) {
    read.strBytes = rs.GetString(0);
    // Brings the reported byte count into the comparison: a count that is too small cuts the text,
    // and one that is too large pads it with NULs. "héllo" must report 6 bytes, as é takes two.
    read.strBytes.resize(static_cast<size_t>(rs.GetFieldBytes(0)));
  }
  EXPECT_EQ(rs.IsNull(0), read.iType == SQLITE_NULL);
  EXPECT_EQ(rs.GetFieldType("v"), read.iType);
  EXPECT_EQ(rs.IsNull("v"), read.iType == SQLITE_NULL);
  return read;
}

TEST_F(StatementTest, EveryTypeRoundTripsByIndexAndByEachNamePrefix) {
  // The length is given because the constructor would otherwise stop at the NUL and keep just "a".
  const std::string strNul("a\0b", 3);
  struct SCase {
    const char* pszLabel;
    std::function<void(CSQLite3Statement&, int)> bindIndex;
    std::function<void(CSQLite3Statement&, const std::string&)> bindName;
    SRead expected;
  };
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Not exact as a double: it rounds up to 2 to the power 63. The expected value goes through the
  // same cast, so the exact comparison still holds.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The expected numbers include SQLite's conversions: 2.5 reads as the integer 2, and these texts
  // and blobs, like NULL, read as 0 and 0.0.
  const std::vector<SCase> vecCases = {
      {"int",
       [](auto& s, int i) { s.Bind(i, -7); },
       [](auto& s, auto& n) { s.Bind(n, -7); },
       {SQLITE_INTEGER, -7, -7.0, ""}},
      {"int64 min",
       [&](auto& s, int i) { s.Bind(i, kMin); },
       [&](auto& s, auto& n) { s.Bind(n, kMin); },
       {SQLITE_INTEGER, kMin, static_cast<double>(kMin), ""}},
      {"int64 max",
       [&](auto& s, int i) { s.Bind(i, kMax); },
       [&](auto& s, auto& n) { s.Bind(n, kMax); },
       {SQLITE_INTEGER, kMax, static_cast<double>(kMax), ""}},
      {"double",
       [](auto& s, int i) { s.Bind(i, 2.5); },
       [](auto& s, auto& n) { s.Bind(n, 2.5); },
       {SQLITE_FLOAT, 2, 2.5, ""}},
      {"text",
       [](auto& s, int i) { s.Bind(i, std::string("héllo")); },
       [](auto& s, auto& n) { s.Bind(n, std::string("héllo")); },
       {SQLITE_TEXT, 0, 0.0, "héllo"}},
      {"empty text is not NULL",
       [](auto& s, int i) { s.Bind(i, std::string()); },
       [](auto& s, auto& n) { s.Bind(n, std::string()); },
       {SQLITE_TEXT, 0, 0.0, ""}},
      {"null",
       [](auto& s, int i) { s.BindNull(i); },
       [](auto& s, auto& n) { s.BindNull(n); },
       {SQLITE_NULL, 0, 0.0, ""}},
      {"blob with NUL bytes",
       [&](auto& s, int i) { s.BindBlob(i, strNul.data(), 3); },
       [&](auto& s, auto& n) { s.BindBlob(n, strNul.data(), 3); },
       {SQLITE_BLOB, 0, 0.0, strNul}},
      {"empty blob is not NULL",
       [](auto& s, int i) { s.BindBlob(i, nullptr, 0); },
       [](auto& s, auto& n) { s.BindBlob(n, "", 0); },
       {SQLITE_BLOB, 0, 0.0, ""}},
      {"text that goes away at once",
       [](auto& s, int i) {
         // The text is overwritten and freed before the statement runs, so 40 times x can come
         // back only if Bind took its own copy.
         auto pText = std::make_unique<std::string>(40, 'x');
         s.Bind(i, *pText);
         pText->assign(40, 'y');
         pText.reset();
       },
       [](auto& s, auto& n) { s.Bind(n, std::string(40, 'x')); },
       {SQLITE_TEXT, 0, 0.0, std::string(40, 'x')}},
  };
  for (const char* pszSql :
       {"select ?1 as v", "select :v as v", "select @v as v", "select $v as v", "select ? as v"}) {
    CSQLite3Statement stmt;
    // Prepared once for all the cases, so each bind also has to replace the value and type left by
    // the one before.
    ASSERT_TRUE(stmt.Prepare(m_conn, pszSql));
    ASSERT_EQ(stmt.GetParamCount(), 1);
    // The parameter starts after the 7 characters of "select ", giving "?1", ":v", "@v", "$v" or,
    // for the bare one, "? ". Those starting with a question mark are tried by index only.
    const std::string strName = std::string(pszSql).substr(7, 2);
    const bool bNamed = strName[0] != '?';
    for (const auto& c : vecCases) {
      for (const bool bByName : {false, true}) {
        if (bByName && !bNamed) continue;
        SCOPED_TRACE(std::string(pszSql) + ": " + c.pszLabel + (bByName ? " by name" : ""));
        if (bByName) {
          EXPECT_EQ(stmt.GetParamIndex(strName), 1);
          c.bindName(stmt, strName);
        } else {
          c.bindIndex(stmt, 1);
        }
        const SRead read = ReadBack(stmt);
        EXPECT_EQ(read.iType, c.expected.iType);
        EXPECT_EQ(read.iInt, c.expected.iInt);
        EXPECT_EQ(read.dReal, c.expected.dReal);
        EXPECT_EQ(read.strBytes, c.expected.strBytes);
      }
    }
  }
}

TEST_F(StatementTest, BadIndexesAndNamesThrowTheirOwnMessages) {
  CSQLite3Statement stmt;
  // The named parameter comes first and gets index 1, so :v and ?2 together make the range 1..2
  // seen in the messages.
  ASSERT_TRUE(stmt.Prepare(m_conn, "insert into t(v, u) values(:v, ?2)"));
  EXPECT_EQ(stmt.GetParamCount(), 2);
  EXPECT_EQ(stmt.GetParamIndex(":v"), 1);
  EXPECT_EQ(stmt.GetParamIndex("v"), 0);  // the prefix belongs to the name
  EXPECT_EQ(stmt.GetParamIndex(":V"), 0);
  // The text has four characters. Looked up as a C string it would end at the NUL and wrongly
  // match :v.
  EXPECT_EQ(stmt.GetParamIndex(std::string(":v\0x", 4)), 0);
  EXPECT_EQ(stmt.GetParamIndex(""), 0);
  struct SCase {
    int iIndex;
    const char* pszMsg;
  };
  for (const SCase& c : {SCase{0, "CSQLite3Statement, parameter index 0 out of range 1..2"},
                         SCase{3, "CSQLite3Statement, parameter index 3 out of range 1..2"},
                         SCase{-1, "CSQLite3Statement, parameter index -1 out of range 1..2"}}) {
    SCOPED_TRACE(c.iIndex);
    // Every bind overload is tried, so none can skip the index check. The values are valid, which
    // leaves the index as the only thing to refuse.
    for (const auto& bind : std::vector<std::function<void()>>{
             [&] { stmt.Bind(c.iIndex, 1); }, [&] { stmt.Bind(c.iIndex, std::int64_t{1}); },
             [&] { stmt.Bind(c.iIndex, 1.0); }, [&] { stmt.Bind(c.iIndex, std::string("x")); },
             [&] { stmt.BindNull(c.iIndex); }, [&] { stmt.BindBlob(c.iIndex, "x", 1); },
             [&] { stmt.BindDateTime(c.iIndex, 0); }, [&] { stmt.BindDate(c.iIndex, 0); }}) {
      try {
        bind();
        ADD_FAILURE() << "no exception";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), c.pszMsg);
      }
    }
  }
  // An unknown name throws std::invalid_argument, unlike a bad index, so a caller can tell the two
  // apart.
  for (const auto& bind : std::vector<std::function<void()>>{
           [&] { stmt.Bind(":w", 1); }, [&] { stmt.Bind(":w", std::int64_t{1}); },
           [&] { stmt.Bind(":w", 1.0); }, [&] { stmt.Bind(":w", std::string("x")); },
           [&] { stmt.BindNull(":w"); }, [&] { stmt.BindBlob(":w", "x", 1); },
           [&] { stmt.BindDateTime(":w", 0); }, [&] { stmt.BindDate(":w", 0); }}) {
    try {
      bind();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "CSQLite3Statement, no parameter named \":w\"");
    }
  }
  // Caught in a file that includes nothing but the library's header.
  EXPECT_EQ(ombrel_test::ThrownByParameter(stmt, false), 1);
  EXPECT_EQ(ombrel_test::ThrownByParameter(stmt, true), 2);
  EXPECT_THROW(stmt.BindBlob(1, "x", -1), std::invalid_argument);
  // Null is refused only with a size above zero; null with size 0 binds an empty blob, as the
  // round-trip test shows.
  EXPECT_THROW(stmt.BindBlob(1, nullptr, 1), std::invalid_argument);
  EXPECT_THROW(stmt.BindDateTime(1, -1), std::out_of_range);
  // The index is valid, so it is the time that is out of range: this is one second past 3000-12-31
  // 23:59:59 UTC.
  EXPECT_THROW(stmt.BindDate(1, 32535216000), std::out_of_range);

  CSQLite3Statement unprepared;
  try {
    unprepared.Bind(1, 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    // With no parameters there is no range to print, so the message differs from the ones above.
    EXPECT_STREQ(e.what(),
                 "CSQLite3Statement, parameter index 1 out of range: the statement has no "
                 "parameters");
  }
  EXPECT_THROW(unprepared.Bind(":v", 1), std::invalid_argument);
  EXPECT_EQ(unprepared.GetParamCount(), 0);
  EXPECT_EQ(unprepared.GetParamIndex(":v"), 0);
  // -1 means that nothing could run, which keeps it apart from 0, a run that changed no rows.
  EXPECT_EQ(unprepared.Execute(), -1);
  CSQLite3Recordset rs;
  EXPECT_FALSE(unprepared.Query(rs));
  unprepared.ClearBindings();
  unprepared.Finalize();
  EXPECT_FALSE(unprepared.IsPrepared());
}

TEST_F(StatementTest, ExecuteReturnsTheChangeCountAndKeepsTheBindings) {
  CSQLite3Statement insert;
  ASSERT_TRUE(insert.Prepare(m_conn, "insert into t(v) values(?1)"));
  insert.Bind(1, 5);
  EXPECT_EQ(insert.Execute(), 1);
  // Works without a reset or a new bind in between: Execute leaves the statement ready to run and
  // its values in place.
  EXPECT_EQ(insert.Execute(), 1);  // the same binding again
  EXPECT_EQ(m_conn.GetChanges(), 1);
  EXPECT_EQ(m_conn.GetLastInsertRowId(), 2);

  CSQLite3Statement update;
  ASSERT_TRUE(update.Prepare(m_conn, "update t set v = v + 1 where v = ?"));
  update.Bind(1, 5);
  // Both rows inserted above hold 5 and become 6, so the second run finds none.
  EXPECT_EQ(update.Execute(), 2);
  EXPECT_EQ(update.Execute(), 0);  // nothing has 5 any more
  // Statements that change no rows report 0, not the last update's count.
  struct SCase {
    const char* pszSql;
    int iChanges;
  };
  // The order matters because the cases share t: the first delete takes the two rows inserted
  // above and leaves none for the second.
  for (const SCase& c : {SCase{"select * from t", 0}, SCase{"create table other(x)", 0},
                         SCase{"delete from t", 2}, SCase{"delete from t", 0}}) {
    SCOPED_TRACE(c.pszSql);
    CSQLite3Statement stmt;
    ASSERT_TRUE(stmt.Prepare(m_conn, c.pszSql));
    EXPECT_EQ(stmt.Execute(), c.iChanges);
  }
}

TEST_F(StatementTest, TenThousandRowsThroughOneStatement) {
  CSQLite3Statement insert;
  ASSERT_TRUE(insert.Prepare(m_conn, "insert into t(id, v, u) values(?1, ?2, ?3)"));
  // One transaction around the loop spares a commit for each of the 10000 inserts.
  ASSERT_TRUE(m_conn.Begin());
  for (int i = 1; i <= 10000; ++i) {
    insert.Bind(1, i);
    insert.Bind(2, i * 0.5);
    insert.Bind(3, "u" + std::to_string(i));
    ASSERT_EQ(insert.Execute(), 1);
  }
  ASSERT_TRUE(m_conn.Commit());
  CSQLite3Recordset rs;
  m_conn.Execute("select count(*), sum(id), sum(v), max(length(u)) from t", rs);
  EXPECT_EQ(rs.GetInt64(0), 10000);
  // The sum of 1 to 10000 is 10000 * 10001 / 2 = 50005000. The v column holds half of each id,
  // hence 25002500, and the longest text, "u10000", has 6 characters.
  EXPECT_EQ(rs.GetInt64(1), 50005000);
  EXPECT_DOUBLE_EQ(rs.GetDouble(2), 25002500.0);
  EXPECT_EQ(rs.GetInt(3), 6);
}

TEST_F(StatementTest, AFailingExecuteThrowsTheExtendedCodeAndLeavesTheStatementUsable) {
  CSQLite3Statement insert;
  ASSERT_TRUE(insert.Prepare(m_conn, "insert into t(u) values(?1)"));
  insert.Bind(1, std::string("same"));
  EXPECT_EQ(insert.Execute(), 1);
  // The binding is still "same", so the second run collides with the first. The code expected is
  // the specific one for a unique constraint, not the general SQLITE_CONSTRAINT.
  EXPECT_TRUE(ThrowsDbError([&] { insert.Execute(); }, SQLITE_CONSTRAINT_UNIQUE,
                            "UNIQUE constraint failed: t.u"));
  EXPECT_TRUE(
      ombrel_test::LastErrorIs(m_conn, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.u"));
  // Binding right after the failure works only if Execute reset the statement before it threw.
  insert.Bind(1, std::string("other"));
  EXPECT_EQ(insert.Execute(), 1);
  EXPECT_EQ(Count(), 2);
  // Rows of a query run by Execute are discarded; an error in a later row
  // still throws.
  CSQLite3Statement walk;
  ASSERT_TRUE(walk.Prepare(m_conn, "select abs(?1) from t"));
  // The magnitude of the smallest 64-bit integer does not fit in 64 bits, so abs reports an
  // overflow.
  walk.Bind(1, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(ThrowsDbError([&] { walk.Execute(); }, SQLITE_ERROR, "integer overflow"));
  walk.Bind(1, 3);
  EXPECT_EQ(walk.Execute(), 0);
}

TEST_F(StatementTest, PrepareRefusesTextsWithoutOneStatement) {
  CSQLite3Statement stmt;
  struct SCase {
    const char* pszSql;
    int iCode;
    const char* pszMsg;
  };
  const char* const kNone = "CSQLite3Statement::Prepare, the SQL text holds no statement";
  const char* const kTwo = "CSQLite3Statement::Prepare, the SQL text holds more than one statement";
  for (const SCase& c :
       {SCase{"", SQLITE_MISUSE, kNone}, SCase{"  \n\t", SQLITE_MISUSE, kNone},
        SCase{"-- only a comment", SQLITE_MISUSE, kNone}, SCase{";", SQLITE_MISUSE, kNone},
        SCase{"select 1; select 2", SQLITE_MISUSE, kTwo},
        SCase{"insert into t(v) values(1); drop table t", SQLITE_MISUSE, kTwo},
        // The second would not compile alone: it is refused all the same.
        SCase{"create table n(x); insert into n values(1)", SQLITE_MISUSE, kTwo},
        SCase{"select 1; garbage", SQLITE_MISUSE, kTwo},
        SCase{"select * from nosuch", SQLITE_ERROR, "no such table: nosuch"}}) {
    SCOPED_TRACE(c.pszSql);
    // Prepared afresh each round, so that IsPrepared turning false below is the work of the
    // refused Prepare.
    ASSERT_TRUE(stmt.Prepare(m_conn, "select 1"));
    EXPECT_TRUE(ThrowsDbError([&] { stmt.Prepare(m_conn, c.pszSql); }, c.iCode, c.pszMsg));
    EXPECT_FALSE(stmt.IsPrepared());  // never the earlier statement
  }
  // Also shows that t still exists, although one of the refused texts would have dropped it.
  EXPECT_EQ(Count(), 0);  // nothing of a refused text ran
  // What may follow the statement.
  for (const char* pszSql : {"select 1;", "select 1 ;  \n", "select 1; -- done", "select 1;;",
                             "select 1 /* c */ ;", ";select 1"}) {
    SCOPED_TRACE(pszSql);
    // Empty statements and comments around the single statement do not count as further ones, even
    // a semicolon in front.
    EXPECT_TRUE(stmt.Prepare(m_conn, pszSql));
    EXPECT_TRUE(stmt.IsPrepared());
  }
  CSQLite3Conn closed;
  // A closed connection gives false instead of an exception. The statement left by the last round
  // of the loop is dropped all the same.
  EXPECT_FALSE(stmt.Prepare(closed, "select 1"));
  EXPECT_FALSE(stmt.IsPrepared());
}

TEST_F(StatementTest, ClearBindingsMakesEveryParameterNull) {
  CSQLite3Statement stmt;
  ASSERT_TRUE(stmt.Prepare(m_conn, "select ?1 as v, ?2"));
  stmt.Bind(1, 1);
  stmt.Bind(2, std::string("x"));
  CSQLite3Recordset rs;
  ASSERT_TRUE(stmt.Query(rs));
  EXPECT_EQ(rs.GetInt(0), 1);
  stmt.ClearBindings();  // resets the running statement first
  EXPECT_TRUE(rs.IsEOF());
  // Runs with no new bind, so both columns show what ClearBindings left in the parameters.
  ASSERT_TRUE(stmt.Query(rs));
  EXPECT_TRUE(rs.IsNull(0));
  EXPECT_TRUE(rs.IsNull(1));
}

TEST_F(StatementTest, AConnectionWithAPreparedStatementRefusesToClose) {
  // Held by pointer so that the statement can be destroyed between the two calls to Close.
  auto pStmt = std::make_unique<CSQLite3Statement>();
  ASSERT_TRUE(pStmt->Prepare(m_conn, "select 1"));
  // The refusal is a return value, not an exception, and it leaves the connection open and usable.
  EXPECT_FALSE(m_conn.Close());
  EXPECT_TRUE(m_conn.IsOpen());
  pStmt.reset();
  EXPECT_TRUE(m_conn.Close());
}

}  // namespace

namespace {

// Integer types other than int and std::int64_t bind as 64-bit integers, by
// index and by name, instead of making the call ambiguous; an unsigned value
// that a 64-bit signed integer cannot hold is refused, not wrapped.
TEST_F(StatementTest, OtherIntegerTypesBindAs64Bits) {
  CSQLite3Statement stmt;
  // :n comes after ?1 and so takes index 2; each value is bound once by index and once by name.
  ASSERT_TRUE(stmt.Prepare(m_conn, "select ?1 as v, :n"));
  const auto expectBound = [&](const char* pszType, std::int64_t iExpected) {
    SCOPED_TRACE(pszType);
    // Local to the lambda, so the loan is over before the next type is bound.
    CSQLite3Recordset rs;
    ASSERT_TRUE(stmt.Query(rs));
    EXPECT_EQ(rs.GetFieldType(0), SQLITE_INTEGER);
    EXPECT_EQ(rs.GetInt64(0), iExpected);
    EXPECT_EQ(rs.GetInt64(1), iExpected);
  };
  stmt.Bind(1, 10000000000LL);
  stmt.Bind(":n", 10000000000LL);
  expectBound("long long", 10000000000LL);
  stmt.Bind(1, sqlite3_int64{-7});
  stmt.Bind(":n", sqlite3_int64{-7});
  expectBound("sqlite3_int64", -7);
  // Above the largest int, 2147483647: passed through a 32-bit int it would come back as
  // -294967296.
  stmt.Bind(1, 4000000000u);
  stmt.Bind(":n", 4000000000u);
  expectBound("unsigned", 4000000000LL);
  stmt.Bind(1, std::size_t{42});
  stmt.Bind(":n", std::size_t{42});
  expectBound("size_t", 42);
  stmt.Bind(1, static_cast<short>(-3));
  stmt.Bind(":n", static_cast<short>(-3));
  expectBound("short", -3);
  const std::uint64_t iTop = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  stmt.Bind(1, iTop);
  stmt.Bind(":n", iTop);
  expectBound("uint64_t at INT64_MAX", std::numeric_limits<std::int64_t>::max());
  // One more than the largest signed value would wrap to the smallest. By name it also throws
  // std::out_of_range, since the name exists and only the value is at fault.
  EXPECT_THROW(stmt.Bind(1, iTop + 1), std::out_of_range);
  EXPECT_THROW(stmt.Bind(":n", iTop + 1), std::out_of_range);
}

}  // namespace
