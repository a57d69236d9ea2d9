// Debug lines stay lines: whole when several threads write long ones at once,
// and one line per call when the message holds line breaks.
#include <NIMB/NIMB.h>
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

// Points file descriptor 2 at a pipe while it lives; a thread drains the pipe
// so that writers never wait for a reader.
class StderrPipe {
 public:
  StderrPipe() {
    int aiFds[2];
    if (::pipe(aiFds) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    m_iSavedStderr = ::dup(STDERR_FILENO);
    ::dup2(aiFds[1], STDERR_FILENO);
    ::close(aiFds[1]);
    m_iRead = aiFds[0];
    m_reader = std::thread([this] {
      char acBuf[65536];
      for (;;) {
        const ssize_t n = ::read(m_iRead, acBuf, sizeof acBuf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        m_strData.append(acBuf, static_cast<size_t>(n));
      }
    });
  }
  ~StderrPipe() { Finish(); }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Restores standard error and returns everything written meanwhile.
  const std::string& Finish() {
    if (m_iSavedStderr >= 0) {
      ::dup2(m_iSavedStderr, STDERR_FILENO);  // closes the pipe's last write end
      ::close(m_iSavedStderr);
      m_iSavedStderr = -1;
      m_reader.join();
      ::close(m_iRead);
    }
    return m_strData;
  }

 private:
  int m_iRead = -1;
  int m_iSavedStderr = -1;
  std::thread m_reader;
  std::string m_strData;
};

std::vector<std::string> SplitLines(const std::string& strData) {
  std::vector<std::string> vec;
  size_t nStart = 0;
  for (size_t n = strData.find('\n'); n != std::string::npos; n = strData.find('\n', nStart)) {
    vec.push_back(strData.substr(nStart, n - nStart));
    nStart = n + 1;
  }
  if (nStart < strData.size()) vec.push_back(strData.substr(nStart));
  return vec;
}

// Two threads write lines far longer than PIPE_BUF into one pipe: every line
// arrives whole, none holds pieces of another.
TEST(NimbLinesTest, LongLinesFromTwoThreadsArriveWhole) {
  constexpr size_t kLineBytes = 100000;
  constexpr int kLinesPerThread = 50;
  const std::string astrLines[2] = {std::string(kLineBytes, 'A'), std::string(kLineBytes, 'B')};
  StderrPipe err;
  std::vector<std::thread> vecWriters;
  for (const std::string& strLine : astrLines) {
    vecWriters.emplace_back([&strLine] {
      for (int i = 0; i < kLinesPerThread; ++i) NIMB_OutputDebug("%s", strLine.c_str());
    });
  }
  for (auto& writer : vecWriters) writer.join();
  const std::vector<std::string> vecLines = SplitLines(err.Finish());
  ASSERT_EQ(vecLines.size(), 2u * kLinesPerThread);
  int iMixed = 0;
  int aiCount[2] = {0, 0};
  for (const std::string& strLine : vecLines) {
    if (strLine == astrLines[0]) {
      ++aiCount[0];
    } else if (strLine == astrLines[1]) {
      ++aiCount[1];
    } else {
      ++iMixed;
    }
  }
  EXPECT_EQ(iMixed, 0) << "lines holding pieces of other lines";
  EXPECT_EQ(aiCount[0], kLinesPerThread);
  EXPECT_EQ(aiCount[1], kLinesPerThread);
}

struct SCollected {
  std::vector<std::string> vecLines;
};

void Collect(const char* pszLine, void* pContext) {
  static_cast<SCollected*>(pContext)->vecLines.emplace_back(pszLine);
}

// A line break inside a message is escaped, in the sink's line and on
// standard error alike; the formatted length is returned unchanged.
TEST(NimbLinesTest, LineBreaksInAMessageAreEscaped) {
  const std::string strLong = std::string(600, 'x') + "\n" + std::string(600, 'y');
  const struct {
    std::string strText;
    std::string strLine;
  } kCases[] = {
      {"one line", "one line"},
      {"a\nb", "a\\nb"},
      {"\r\n", "\\r\\n"},
      {"\n\n", "\\n\\n"},
      {"back\\nslash", "back\\nslash"},
      {strLong, std::string(600, 'x') + "\\n" + std::string(600, 'y')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.strLine);
    SCollected collected;
    NIMB_SetDebugOutput(&Collect, &collected);
    EXPECT_EQ(NIMB_OutputDebug("%s", c.strText.c_str()), static_cast<int>(c.strText.size()));
    NIMB_ResetDebugOutput();
    EXPECT_EQ(collected.vecLines, std::vector<std::string>{c.strLine});

    StderrPipe err;
    NIMB_OutputDebug("%s", c.strText.c_str());
    EXPECT_EQ(err.Finish(), c.strLine + "\n");
  }
}

// The error's line keeps its format around a message that holds line breaks;
// the error itself keeps the message as it was.
TEST(NimbLinesTest, ErrorWithLineBreaksInItsMessageWritesOneLine) {
  SCollected collected;
  NIMB_SetDebugOutput(&Collect, &collected);
  const Ombrel::CSQlite3Error error(1, "near \"x\":\nsyntax error");
  NIMB_ResetDebugOutput();
  EXPECT_STREQ(error.ErrMsg(), "near \"x\":\nsyntax error");
  EXPECT_EQ(collected.vecLines,
            std::vector<std::string>{
                " ======= sqlite error, code[1], message[near \"x\":\\nsyntax error] ======= "});
}

}  // namespace
