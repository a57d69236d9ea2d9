// The typed accessors on values of every storage class, NULL included: text,
// 32- and 64-bit integers, doubles, blobs and their byte lengths, and reads
// while there is no current row.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "RecordsetTestSupport.h"

namespace {

using namespace std::string_literals;
using Ombrel::CSQLite3Recordset;
using ombrel_test::Blob;
using ombrel_test::Integer;
using ombrel_test::Null;
using ombrel_test::Real;
using ombrel_test::SValue;
using ombrel_test::Text;

// The low 32 bits of 2^40 are all zero, so GetInt gives 0 for it while GetInt64 gives
// 1099511627776, whose text is 13 digits long.
constexpr std::int64_t kTwoTo40 = std::int64_t{1} << 40;

// What every typed accessor gives for one stored value. `optBlob` is empty
// when GetBlob must give a null pointer.
struct SCase {
  const char* pszLabel;
  SValue value;
  int iType;
  // Ends at the first NUL: the blob 00 01 ff gives an empty text although it is 3 bytes long.
  std::string strText;
  // For a stored integer this is its low 32 bits: 2^32 + 5 gives 5, and 2^31 gives INT_MIN. For a
  // text it is the leading number, or 0 when there is none.
  int iInt;
  std::int64_t iInt64;
  double dDouble;
  // Stored bytes for texts and blobs, characters of the text form for numbers: 100.0 reads as
  // "100.0" and gives 5.
  int iBytes;
  std::optional<std::string> optBlob;
};

// The table is both input and expectation: the test loads the values in this order and then checks
// one row per entry. The s suffix matters where a literal holds a NUL, since "ab\0cd"s keeps all 5
// bytes while a plain C string would stop after 2.
std::vector<SCase> Cases() {
  return {
      {"integer 42", Integer(42), SQLITE_INTEGER, "42", 42, 42, 42.0, 2, "42"s},
      {"integer -7", Integer(-7), SQLITE_INTEGER, "-7", -7, -7, -7.0, 2, "-7"s},
      {"integer 2^40", Integer(kTwoTo40), SQLITE_INTEGER, "1099511627776", 0, kTwoTo40,
       1099511627776.0, 13, "1099511627776"s},
      {"integer 2^32 + 5", Integer((std::int64_t{1} << 32) + 5), SQLITE_INTEGER, "4294967301", 5,
       4294967301, 4294967301.0, 10, "4294967301"s},
      {"integer -2^32 - 1", Integer(-(std::int64_t{1} << 32) - 1), SQLITE_INTEGER, "-4294967297",
       -1, -4294967297, -4294967297.0, 11, "-4294967297"s},
      {"integer 2^31", Integer(std::int64_t{1} << 31), SQLITE_INTEGER, "2147483648", INT_MIN,
       2147483648, 2147483648.0, 10, "2147483648"s},
      {"integer min", Integer(INT64_MIN), SQLITE_INTEGER, "-9223372036854775808", 0, INT64_MIN,
       -9223372036854775808.0, 20, "-9223372036854775808"s},
      {"real 2.5", Real(2.5), SQLITE_FLOAT, "2.5", 2, 2, 2.5, 3, "2.5"s},
      {"real -0.5", Real(-0.5), SQLITE_FLOAT, "-0.5", 0, 0, -0.5, 4, "-0.5"s},
      {"real 100", Real(100.0), SQLITE_FLOAT, "100.0", 100, 100, 100.0, 5, "100.0"s},
      {"text 2.5", Text("2.5"), SQLITE_TEXT, "2.5", 2, 2, 2.5, 3, "2.5"s},
      {"text 42abc", Text("42abc"), SQLITE_TEXT, "42abc", 42, 42, 42.0, 5, "42abc"s},
      {"text with blanks", Text(" 12 "), SQLITE_TEXT, " 12 ", 12, 12, 12.0, 4, " 12 "s},
      {"text abc", Text("abc"), SQLITE_TEXT, "abc", 0, 0, 0.0, 3, "abc"s},
      {"empty text", Text(""), SQLITE_TEXT, "", 0, 0, 0.0, 0, std::nullopt},
      // Bound with its explicit length: the text stops at the NUL, the bytes
      // do not.
      {"text with NUL", Text("ab\0cd"s), SQLITE_TEXT, "ab", 0, 0, 0.0, 5, "ab\0cd"s},
      {"blob 00 01 ff", Blob("\x00\x01\xff"s), SQLITE_BLOB, "", 0, 0, 0.0, 3, "\x00\x01\xff"s},
      {"blob abc", Blob("abc"), SQLITE_BLOB, "abc", 0, 0, 0.0, 3, "abc"s},
      {"empty blob", Blob(""), SQLITE_BLOB, "", 0, 0, 0.0, 0, std::nullopt},
      {"NULL", Null(), SQLITE_NULL, "", 0, 0, 0.0, 0, std::nullopt},
  };
}

class AccessorsTest : public ombrel_test::RecordsetTest {};

// Walks the cases and the rows in step, so the single Next at the end of the loop keeps each case
// paired with its row.
TEST_F(AccessorsTest, EveryStorageClassByIndexAndByName) {
  const std::vector<SCase> vecCases = Cases();
  std::vector<SValue> vecValues;
  for (const SCase& c : vecCases) vecValues.push_back(c.value);
  CSQLite3Recordset rs;
  Load(vecValues, rs);
  for (const SCase& c : vecCases) {
    SCOPED_TRACE(c.pszLabel);
    ASSERT_FALSE(rs.IsEOF());
    // The type is asked before the text and number reads, because SQLite leaves a column's type
    // undefined once its value has been converted.
    EXPECT_EQ(rs.GetFieldType(0), c.iType);
    // The blob first, then its length, as a caller reads them.
    const void* pBlob = rs.GetBlob(0);
    const int iBytes = rs.GetFieldBytes(0);
    EXPECT_EQ(iBytes, c.iBytes);
    if (c.optBlob) {
      ASSERT_NE(pBlob, nullptr);
      // Built with the explicit length, since the bytes may hold NULs that would cut a C string
      // short.
      EXPECT_EQ(std::string(static_cast<const char*>(pBlob), static_cast<size_t>(iBytes)),
                *c.optBlob);
    } else {
      EXPECT_EQ(pBlob, nullptr);
    }
    // From here on pBlob is not used again: a conversion to text may make SQLite move or free the
    // memory it points to.
    EXPECT_EQ(rs.GetString(0), c.strText);
    EXPECT_EQ(rs.GetInt(0), c.iInt);
    EXPECT_EQ(rs.GetInt64(0), c.iInt64);
    EXPECT_EQ(rs.GetDouble(0), c.dDouble);
    // The same row again by column name. The conversions made by the reads above must not change
    // what the accessors give.
    EXPECT_EQ(rs.GetString("x"), c.strText);
    EXPECT_EQ(rs.GetInt("x"), c.iInt);
    EXPECT_EQ(rs.GetInt64("x"), c.iInt64);
    EXPECT_EQ(rs.GetDouble("x"), c.dDouble);
    EXPECT_EQ(rs.GetFieldBytes("x"), c.iBytes);
    rs.Next();
  }
  // The last Next must have left no row, so there are exactly as many rows as cases.
  EXPECT_TRUE(rs.IsEOF());
}

// Asking for the length first makes the number take its text form: -1234567 gives 8 with its sign,
// and -3.0 gives 4 as "-3.0". The text read afterwards must have that same length.
TEST_F(AccessorsTest, NumbersAreMeasuredInTheirTextForm) {
  struct SLength {
    SValue value;
    int iBytes;
  };
  const SLength aCases[] = {
      {Integer(0), 1},         {Integer(12345678), 8}, {Integer(-1234567), 8},
      {Integer(kTwoTo40), 13}, {Real(0.25), 4},        {Real(-3.0), 4},
  };
  std::vector<SValue> vecValues;
  for (const SLength& c : aCases) vecValues.push_back(c.value);
  CSQLite3Recordset rs;
  Load(vecValues, rs);
  for (const SLength& c : aCases) {
    SCOPED_TRACE(::testing::PrintToString(c.iBytes));
    // Measured before any other read of the value.
    EXPECT_EQ(rs.GetFieldBytes(0), c.iBytes);
    EXPECT_EQ(rs.GetString(0).size(), static_cast<size_t>(c.iBytes));
    rs.Next();
  }
}

TEST_F(AccessorsTest, GetFieldBytesGivesTheLengthOfTheBlobJustRead) {
  std::string strBytes;
  // 37 is odd, so the pattern takes all 256 byte values before it repeats. The first byte is 0, so
  // a length found by looking for a terminator would be 0 instead of 1000.
  for (int i = 0; i < 1000; ++i) strBytes.push_back(static_cast<char>((i * 37) % 256));
  Exec("create table b(id integer primary key, data blob, note text)");
  sqlite3_stmt* pStmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(m_conn.GetConnectPtr(), "insert into b(data, note) values(?1, ?2)",
                               -1, &pStmt, nullptr),
            SQLITE_OK);
  // SQLITE_TRANSIENT makes SQLite copy the bytes; the literals below are bound with SQLITE_STATIC
  // because they live as long as the program.
  sqlite3_bind_blob(pStmt, 1, strBytes.data(), static_cast<int>(strBytes.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(pStmt, 2, "n", -1, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(pStmt), SQLITE_DONE);
  // A stepped statement takes new bindings only after a reset. The reset keeps the old ones, so
  // both parameters are bound again for the second row.
  sqlite3_reset(pStmt);
  sqlite3_bind_blob(pStmt, 1, "\x01\x00", 2, SQLITE_STATIC);
  sqlite3_bind_null(pStmt, 2);
  ASSERT_EQ(sqlite3_step(pStmt), SQLITE_DONE);
  sqlite3_finalize(pStmt);

  CSQLite3Recordset rs;
  Query("select data, note from b order by id", rs);
  {
    const void* pByIndex = rs.GetBlob(0);
    ASSERT_NE(pByIndex, nullptr);
    // An ASSERT, because the memcmp below reads 1000 bytes from the pointer.
    ASSERT_EQ(rs.GetFieldBytes(0), 1000);
    EXPECT_EQ(std::memcmp(pByIndex, strBytes.data(), strBytes.size()), 0);
    const void* pByName = rs.GetBlob("data");
    ASSERT_NE(pByName, nullptr);
    ASSERT_EQ(rs.GetFieldBytes("data"), 1000);
    EXPECT_EQ(std::memcmp(pByName, strBytes.data(), strBytes.size()), 0);
    EXPECT_EQ(rs.GetFieldBytes("note"), 1);
  }
  // Next ends the life of the first row's pointers, which is why they were confined to the block
  // above.
  ASSERT_TRUE(rs.Next());
  const void* pSecond = rs.GetBlob("data");
  ASSERT_NE(pSecond, nullptr);
  EXPECT_EQ(rs.GetFieldBytes("data"), 2);
  EXPECT_EQ(std::memcmp(pSecond, "\x01\x00", 2), 0);
  // The second row's note is NULL, whatever the declared type.
  EXPECT_EQ(rs.GetFieldType(1), SQLITE_NULL);
  EXPECT_EQ(rs.GetBlob("note"), nullptr);
  EXPECT_EQ(rs.GetFieldBytes("note"), 0);
}

// The first row shows that a NULL has no trace of the declared type. In the second, 'text' and 'x'
// stay texts because they don't look like numbers, and 2.5 stays a double because a blob column
// converts nothing.
TEST_F(AccessorsTest, TypeIsTheValuesNotTheDeclaredOne) {
  Exec("create table d(i integer, r real, t text, b blob)");
  Exec("insert into d values(null, null, null, null)");
  Exec("insert into d values('text', 'x', 5, 2.5)");
  CSQLite3Recordset rs;
  Query("select i, r, t, b from d order by rowid", rs);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rs.GetFieldType(i), SQLITE_NULL) << i;
  ASSERT_TRUE(rs.Next());
  EXPECT_EQ(rs.GetFieldType(0), SQLITE_TEXT);
  EXPECT_EQ(rs.GetFieldType(1), SQLITE_TEXT);
  EXPECT_EQ(rs.GetFieldType(2), SQLITE_TEXT);  // text affinity turns 5 into '5'
  EXPECT_EQ(rs.GetFieldType(3), SQLITE_FLOAT);
}

TEST_F(AccessorsTest, ReadsWithoutACurrentRowGiveTheNullValue) {
  CSQLite3Recordset rsEmpty;
  // Runs before Load and must yield no row, which the IsEOF check below confirms.
  Query("select x from v", rsEmpty);
  CSQLite3Recordset rsPassed;
  Load({Integer(5), Text("2021-03-04 05:06:07")}, rsPassed);
  // Two rows are loaded, so the first Next reaches the second row and the next one passes the end.
  ASSERT_TRUE(rsPassed.Next());
  ASSERT_FALSE(rsPassed.Next());
  for (const CSQLite3Recordset* pRs : {&rsEmpty, &rsPassed}) {
    SCOPED_TRACE(pRs == &rsEmpty ? "empty result" : "walked past the end");
    const CSQLite3Recordset& rs = *pRs;
    ASSERT_TRUE(rs.IsEOF());
    // Still attached, so the column is known: index 0 and "x" are accepted and give null values,
    // where a detached recordset would throw.
    ASSERT_TRUE(rs.IsAttach());
    EXPECT_EQ(rs.GetFieldType(0), SQLITE_NULL);
    EXPECT_EQ(rs.GetString(0), "");
    EXPECT_EQ(rs.GetInt(0), 0);
    EXPECT_EQ(rs.GetInt64("x"), 0);
    EXPECT_EQ(rs.GetDouble(0), 0.0);
    EXPECT_EQ(rs.GetBlob("x"), nullptr);
    EXPECT_EQ(rs.GetFieldBytes(0), 0);
    EXPECT_EQ(rs.GetDateTime(0), 0);
    EXPECT_EQ(rs.GetDate("x"), 0);
    EXPECT_EQ(rs.GetTime(0), 0);
    // A missing value gives this fixed text, although GetDateTime gives 0. The last row passed
    // held a date in 2021, so a stale read would show.
    EXPECT_EQ(rs.GetStrDate(0), "2000-01-01");
    EXPECT_EQ(rs.GetFieldName(0), "x");
  }
}

}  // namespace
