// Navigation never throws; GetStepResult() (and the connection's last code
// right after the walk) tells a walk that reached its last row from one that
// a failing step ended.
#include <Ombrel/Ombrel.h>

#include <string>

#include "RecordsetTestSupport.h"

namespace {

using ombrel_test::RecordsetTest;

class WalkEndTest : public RecordsetTest {
 protected:
  int LastCode() const { return ombrel_test::LastCode(m_conn); }
};

TEST_F(WalkEndTest, LastCodeTellsTheEndFromAFailure) {
  Exec("create table n(x); insert into n values(1), (2), (-9223372036854775808), (4);");
  const struct {
    const char* pszQuery;
    int iRows;
    int iCode;
  } kCases[] = {
      {"select x from n order by rowid", 4, SQLITE_DONE},
      {"select abs(x) from n order by rowid", 2, SQLITE_ERROR},  // integer overflow, row 3
      {"select x from n where x > 100", 0, SQLITE_DONE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszQuery);
    Ombrel::CSQLite3Recordset rs;
    Query(c.pszQuery, rs);
    int iRows = 0;
    for (; !rs.IsEOF(); rs.Next()) ++iRows;
    EXPECT_EQ(iRows, c.iRows);
    EXPECT_EQ(rs.GetStepResult(), c.iCode);
    EXPECT_EQ(LastCode(), c.iCode);
    // First restarts the walk and ends it the same way.
    iRows = 0;
    for (bool bRow = rs.First(); bRow; bRow = rs.Next()) ++iRows;
    EXPECT_EQ(iRows, c.iRows);
    EXPECT_EQ(LastCode(), c.iCode);
  }
}

}  // namespace
