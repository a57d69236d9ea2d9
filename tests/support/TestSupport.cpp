#include "TestSupport.h"

#include <NIMB/NIMB.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ombrel_test {

void TempDirTest::SetUp() {
  const char* pszBase = std::getenv("TMPDIR");
  std::string strTemplate =
      std::string(pszBase != nullptr && *pszBase ? pszBase : "/tmp") + "/ombrel-test-XXXXXX";
  std::vector<char> buf(strTemplate.begin(), strTemplate.end());
  buf.push_back('\0');
  ASSERT_NE(::mkdtemp(buf.data()), nullptr) << "mkdtemp failed";
  m_strDir = buf.data();
}

void TempDirTest::TearDown() {
  if (!m_strDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_strDir, ec);
  }
}

std::string ReadFileBytes(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& strPath, const std::string& strBytes) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
}

DebugCapture::DebugCapture() { NIMB_SetDebugOutput(&DebugCapture::Sink, this); }

DebugCapture::~DebugCapture() { NIMB_ResetDebugOutput(); }

void DebugCapture::Sink(const char* pszLine, void* pContext) {
  static_cast<DebugCapture*>(pContext)->m_vecLines.emplace_back(pszLine);
}

ScopedTZ::ScopedTZ(const char* pszZone) {
  const char* pszOld = std::getenv("TZ");
  if (pszOld != nullptr) {
    m_bHadOld = true;
    m_strOld = pszOld;
  }
  if (pszZone != nullptr) {
    ::setenv("TZ", pszZone, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

ScopedTZ::~ScopedTZ() {
  if (m_bHadOld) {
    ::setenv("TZ", m_strOld.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace ombrel_test
