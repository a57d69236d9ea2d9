// Column addressing: every accessor refuses bad indexes with std::out_of_range
// and bad names with std::invalid_argument, each with its exact message; names
// match exactly, the lowest index winning, under their AS alias.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RecordsetTestSupport.h"

namespace {

using Ombrel::CSQLite3Recordset;
using ombrel_test::ThrowsBadIndex;
using ombrel_test::ThrowsBadName;

// One accessor, by index and (where it has one) by name, with its result
// turned into text so that the two overloads can be compared.
struct SAccessor {
  const char* pszName;
  std::function<std::string(const CSQLite3Recordset&, int)> byIndex;
  // Empty for accessors that take only an index. Tests check it before use, as calling an empty
  // std::function throws std::bad_function_call.
  std::function<std::string(const CSQLite3Recordset&, const std::string&)> byName;
};

template <typename T>
std::string Show(const T& value) {
  // A pointer is printed as its address, so for GetBlob the comparison is of addresses and not of
  // the bytes behind them.
  return ::testing::PrintToString(value);
}

// An accessor with both overloads, from its two member functions.
template <typename TResult>
SAccessor Both(const char* pszName, TResult (CSQLite3Recordset::*pByIndex)(int) const,
               TResult (CSQLite3Recordset::*pByName)(const std::string&) const) {
  // The parameter types of Both pick the right overload out of each name given twice in the table.
  // The lambdas capture the member pointers by value, so they stay valid after Both returns.
  return {pszName,
          [pByIndex](const CSQLite3Recordset& rs, int i) { return Show((rs.*pByIndex)(i)); },
          [pByName](const CSQLite3Recordset& rs, const std::string& s) {
            return Show((rs.*pByName)(s));
          }};
}

const std::vector<SAccessor>& Accessors() {
  // Built on the first call and shared by the tests that loop over it. An accessor added to the
  // recordset is covered by those loops only once it has an entry here.
  static const std::vector<SAccessor> vecAccessors = {
      {"GetFieldName", [](const CSQLite3Recordset& rs, int i) { return rs.GetFieldName(i); },
       nullptr},
      {"GetFieldType", [](const CSQLite3Recordset& rs, int i) { return Show(rs.GetFieldType(i)); },
       nullptr},
      Both("GetString", &CSQLite3Recordset::GetString, &CSQLite3Recordset::GetString),
      Both("GetInt", &CSQLite3Recordset::GetInt, &CSQLite3Recordset::GetInt),
      Both("GetInt64", &CSQLite3Recordset::GetInt64, &CSQLite3Recordset::GetInt64),
      Both("GetDouble", &CSQLite3Recordset::GetDouble, &CSQLite3Recordset::GetDouble),
      Both("GetBlob", &CSQLite3Recordset::GetBlob, &CSQLite3Recordset::GetBlob),
      Both("GetFieldBytes", &CSQLite3Recordset::GetFieldBytes, &CSQLite3Recordset::GetFieldBytes),
      Both("GetDateTime", &CSQLite3Recordset::GetDateTime, &CSQLite3Recordset::GetDateTime),
      Both("GetDate", &CSQLite3Recordset::GetDate, &CSQLite3Recordset::GetDate),
      Both("GetTime", &CSQLite3Recordset::GetTime, &CSQLite3Recordset::GetTime),
      Both("GetStrDate", &CSQLite3Recordset::GetStrDate, &CSQLite3Recordset::GetStrDate),
  };
  return vecAccessors;
}

class AddressingTest : public ombrel_test::RecordsetTest {
 protected:
  // Three columns a, b, c of different storage classes, and a row.
  void QueryRow(CSQLite3Recordset& rs) {
    // The text in b is a full date and time, so the date accessors have something to convert as
    // well.
    Query("select 7 as a, '2021-03-04 05:06:07' as b, x'00ff' as c", rs);
  }
};

TEST_F(AddressingTest, BadIndexesThrowOutOfRangeFromEveryAccessor) {
  CSQLite3Recordset rs;
  QueryRow(rs);
  ASSERT_EQ(rs.GetFieldCount(), 3);
  // Never attached, so it has no columns and even index 0 is out of range.
  CSQLite3Recordset rsDetached;
  for (const SAccessor& accessor : Accessors()) {
    SCOPED_TRACE(accessor.pszName);
    // With three columns the good indexes are 0 to 2: -1 and 3 lie just outside them, and the INT
    // limits would expose a check that overflows.
    for (const int iIndex : {-1, 3, 4, INT_MIN, INT_MAX}) {
      SCOPED_TRACE(iIndex);
      EXPECT_TRUE(ThrowsBadIndex([&] { accessor.byIndex(rs, iIndex); }));
    }
    EXPECT_TRUE(ThrowsBadIndex([&] { accessor.byIndex(rsDetached, 0); }));
    // Every good index reads.
    for (int i = 0; i < rs.GetFieldCount(); ++i) EXPECT_NO_THROW(accessor.byIndex(rs, i));
  }
}

TEST_F(AddressingTest, BadNamesThrowInvalidArgumentFromEveryAccessor) {
  CSQLite3Recordset rs;
  QueryRow(rs);
  CSQLite3Recordset rsDetached;
  for (const SAccessor& accessor : Accessors()) {
    if (!accessor.byName) continue;
    SCOPED_TRACE(accessor.pszName);
    // Near misses of the real names a, b and c: other letter case, nothing at all, an absent
    // column, a blank on either side, and a longer name that begins with a good one. None may be
    // trimmed or folded into a match.
    for (const std::string& strName : {std::string("A"), std::string(""), std::string("d"),
                                       std::string("a "), std::string(" a"), std::string("ab")}) {
      SCOPED_TRACE("\"" + strName + "\"");
      EXPECT_TRUE(ThrowsBadName([&] { accessor.byName(rs, strName); }));
    }
    // The name "a" is good in rs, but a recordset without a statement knows no names.
    EXPECT_TRUE(ThrowsBadName([&] { accessor.byName(rsDetached, "a"); }));
  }
}

TEST_F(AddressingTest, ANameReadsWhatItsIndexReads) {
  CSQLite3Recordset rs;
  QueryRow(rs);
  for (const SAccessor& accessor : Accessors()) {
    if (!accessor.byName) continue;
    SCOPED_TRACE(accessor.pszName);
    for (const char* pszColumn : {"a", "b", "c"}) {
      SCOPED_TRACE(pszColumn);
      const int iIndex = rs.GetFieldIndex(pszColumn);
      // A missing name would give -1, and the indexed read below would then throw instead of
      // comparing.
      ASSERT_GE(iIndex, 0);
      EXPECT_EQ(accessor.byName(rs, pszColumn), accessor.byIndex(rs, iIndex));
    }
  }
}

// Unlike a recordset that was never attached, this one has known columns before. Index 0 and the
// name "a" were good until Detach and must be refused afterwards, so neither the count nor the
// names may linger.
TEST_F(AddressingTest, ADetachedRecordsetRefusesEveryAddress) {
  CSQLite3Recordset rs;
  QueryRow(rs);
  rs.Detach();
  for (const SAccessor& accessor : Accessors()) {
    SCOPED_TRACE(accessor.pszName);
    EXPECT_TRUE(ThrowsBadIndex([&] { accessor.byIndex(rs, 0); }));
    if (accessor.byName) {
      EXPECT_TRUE(ThrowsBadName([&] { accessor.byName(rs, "a"); }));
    }
  }
}

TEST_F(AddressingTest, NamesMatchExactlyAndTheLowestIndexWins) {
  Exec("create table t(id integer, n text)");
  Exec("insert into t values(1, 'lower')");
  CSQLite3Recordset rs;
  // Six columns, of which 0 and 4 are both called id, while 1 and 2 differ only in the case of one
  // letter.
  Query("select id, 'upper' as Name, n as name, id as alias, n as id, 3 as \"two words\" from t",
        rs);
  ASSERT_EQ(rs.GetFieldCount(), 6);
  struct SCase {
    const char* pszName;
    int iIndex;
  };
  const SCase aCases[] = {
      {"id", 0},         // also the alias of column 4: the lower index wins
      {"Name", 1},       // letter case counts
      {"name", 2},       //
      {"alias", 3},      // found under its alias
      {"two words", 5},  //
      {"NAME", -1},      //
      {"ID", -1},        //
      {"t.id", -1},      // result names carry no table
      {"two", -1},       //
      {"", -1},          //
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(rs.GetFieldIndex(c.pszName), c.iIndex);
  }
  // Column 0 holds the number 1 and column 4 the text 'lower', so reading 1 here shows that the
  // lower index was taken. The shadowed column 4 can be read by its index only, as below.
  EXPECT_EQ(rs.GetInt("id"), 1);
  EXPECT_EQ(rs.GetString("Name"), "upper");
  EXPECT_EQ(rs.GetString("name"), "lower");
  EXPECT_EQ(rs.GetInt("alias"), 1);
  EXPECT_EQ(rs.GetString(4), "lower");
  // The same miss that GetFieldIndex reports as -1 makes a value accessor throw.
  EXPECT_TRUE(ThrowsBadName([&] { rs.GetString("NAME"); }));
}

// The empty name is refused as a lookup key only: GetFieldName and GetFieldNames still report it,
// and the columns after it keep their indexes.
TEST_F(AddressingTest, AnEmptyNameIsNeverFoundEvenWhenAColumnHasIt) {
  CSQLite3Recordset rs;
  Query("select 1 as \"\", 2 as b", rs);
  ASSERT_EQ(rs.GetFieldCount(), 2);
  EXPECT_EQ(rs.GetFieldName(0), "");
  EXPECT_EQ(rs.GetFieldIndex(""), -1);
  EXPECT_EQ(rs.GetFieldIndex("b"), 1);
  EXPECT_TRUE(ThrowsBadName([&] { rs.GetInt(""); }));
  EXPECT_EQ(rs.GetInt(0), 1);  // the column itself is reachable by index
  std::vector<std::string> vecNames;
  ASSERT_TRUE(rs.GetFieldNames(vecNames));
  EXPECT_EQ(vecNames, (std::vector<std::string>{"", "b"}));
}

// The second query goes into the same recordset without a Detach in between. The count falls from
// 2 to 1, so index 1, good before, must now be refused.
TEST_F(AddressingTest, AttachingAnotherQueryReplacesTheNames) {
  CSQLite3Recordset rs;
  Query("select 1 as first, 2 as second", rs);
  EXPECT_EQ(rs.GetFieldIndex("second"), 1);
  Query("select 3 as third", rs);
  EXPECT_EQ(rs.GetFieldCount(), 1);
  EXPECT_EQ(rs.GetFieldIndex("first"), -1);
  EXPECT_EQ(rs.GetFieldIndex("second"), -1);
  EXPECT_EQ(rs.GetFieldIndex("third"), 0);
  EXPECT_TRUE(ThrowsBadIndex([&] { rs.GetInt(1); }));
  // "first" and "third" both stand for index 0, so a name left over from the old query would read
  // 3 here instead of throwing.
  EXPECT_TRUE(ThrowsBadName([&] { rs.GetInt("first"); }));
  EXPECT_EQ(rs.GetInt("third"), 3);
}

}  // namespace
