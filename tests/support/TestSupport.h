// Shared fixtures for the Ombrel tests: a fresh temporary directory per test,
// a capture of the debug lines, and a scoped TZ.
#ifndef OMBREL_TESTS_TESTSUPPORT_H
#define OMBREL_TESTS_TESTSUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel_test {

// Each test gets its own directory under $TMPDIR, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The full path of `strName` inside the test's directory.
  std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }
  const std::string& Dir() const { return m_strDir; }

 private:
  std::string m_strDir;
};

// Reads a whole file's bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& strPath);
// Writes `strBytes` to `strPath`, replacing it.
void WriteFileBytes(const std::string& strPath, const std::string& strBytes);

// Collects the lines written through NIMB_OutputDebug while it lives, and
// restores standard error afterwards.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  const std::vector<std::string>& Lines() const { return m_vecLines; }
  void Clear() { m_vecLines.clear(); }

 private:
  static void Sink(const char* pszLine, void* pContext);
  std::vector<std::string> m_vecLines;
};

// Sets TZ (or unsets it for a null value) and calls tzset; restores the
// earlier value on destruction.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* pszZone);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  bool m_bHadOld = false;
  std::string m_strOld;
};

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_TESTSUPPORT_H
