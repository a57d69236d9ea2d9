// A fixture for tests of several connections or processes on one file: the
// file shared.db in a fresh directory, in the journal mode of the test's
// parameter and keyed or not as it says.
#ifndef OMBREL_TESTS_FAULT_SHAREDFILETEST_H
#define OMBREL_TESTS_FAULT_SHAREDFILETEST_H

#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "TestSupport.h"

namespace ombrel_fault {

// A journal mode and a key choice; the name names the instantiated tests.
struct SJournalMode {
  const char* pszName;
  bool bWal;
  bool bKeyed;
};

// Rollback journal without a key and WAL with one: the modes the tests of
// several connections run in.
inline constexpr SJournalMode kSharedModes[] = {
    {"RollbackJournal", false, false},
    {"WalKeyed", true, true},
};

// The parameter is an index into kSharedModes.
class CSharedFileTest : public ombrel_test::TempDirTest,
                        public ::testing::WithParamInterface<std::size_t> {
 protected:
  const SJournalMode& Mode() const { return kSharedModes[GetParam()]; }

  // Opens the shared file in `conn`, with the raw key when the mode is keyed.
  void OpenDb(Ombrel::CSQLite3Conn& conn) const {
    conn.Open(m_strPath, Mode().bKeyed, Mode().bKeyed ? ombrel_test::kRawKeyA : "");
  }

  // Creates the file, switches it to WAL when the mode says so, and runs
  // Schema() in it.
  void SetUp() override {
    TempDirTest::SetUp();
    m_strPath = Path("shared.db");
    Ombrel::CSQLite3Conn conn;
    OpenDb(conn);
    if (Mode().bWal) conn.Execute("PRAGMA journal_mode=WAL");
    conn.Execute(Schema());
  }

  // The SQL that creates the tables the tests use.
  virtual std::string Schema() const = 0;

  std::string m_strPath;
};

}  // namespace ombrel_fault

// Instantiates the parameterized `suite` once per entry of kSharedModes.
#define OMBREL_INSTANTIATE_SHARED_MODES(suite)                                              \
  INSTANTIATE_TEST_SUITE_P(                                                                 \
      Modes, suite,                                                                         \
      ::testing::Range<std::size_t>(                                                        \
          0, sizeof ::ombrel_fault::kSharedModes / sizeof ::ombrel_fault::kSharedModes[0]), \
      [](const ::testing::TestParamInfo<std::size_t>& param) {                              \
        return std::string(::ombrel_fault::kSharedModes[param.param].pszName);              \
      })

#endif  // OMBREL_TESTS_FAULT_SHAREDFILETEST_H
