// The debug-output layer: by default one whole line per call on standard
// error, in a single write; or a callback of the process's own; or nothing.
#include <NIMB/NIMB.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Points file descriptor 2 at one end of a packet socket while it lives.
// Every write(2) on it arrives as one packet, so the packets read back show
// how many writes a call made and what each held.
class StderrPackets {
 public:
  StderrPackets() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << errno;
      return;
    }
    int iSize = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &iSize, sizeof iSize);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &iSize, sizeof iSize);
    m_iRead = fds[0];
    m_iSavedStderr = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPackets() {
    if (m_iSavedStderr >= 0) {
      ::dup2(m_iSavedStderr, STDERR_FILENO);
      ::close(m_iSavedStderr);
    }
    if (m_iRead >= 0) ::close(m_iRead);
  }
  StderrPackets(const StderrPackets&) = delete;
  StderrPackets& operator=(const StderrPackets&) = delete;

  // Every packet written so far, in order.
  std::vector<std::string> Take() {
    std::vector<std::string> packets;
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::recv(m_iRead, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      packets.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return packets;
  }

 private:
  int m_iRead = -1;
  int m_iSavedStderr = -1;
};

struct Collected {
  std::vector<std::string> lines;
};

void Collect(const char* pszLine, void* pContext) {
  static_cast<Collected*>(pContext)->lines.emplace_back(pszLine);
}

class NimbTest : public ::testing::Test {
 protected:
  void TearDown() override { NIMB_ResetDebugOutput(); }
};

std::string Text(std::size_t nLen) {
  std::string str;
  while (str.size() < nLen) str += static_cast<char>('a' + str.size() % 26);
  return str;
}

const std::size_t kLengths[] = {0, 1, 510, 511, 512, 513, 4096, 100000};

TEST_F(NimbTest, DefaultWritesEachLineWithANewlineInOneWrite) {
  for (const std::size_t nLen : kLengths) {
    SCOPED_TRACE(nLen);
    const std::string strText = Text(nLen);
    StderrPackets err;
    EXPECT_EQ(NIMB_OutputDebug("%s", strText.c_str()), static_cast<int>(nLen));
    EXPECT_EQ(err.Take(), std::vector<std::string>{strText + "\n"});
  }
}

TEST_F(NimbTest, FormatsLikePrintf) {
  const std::string strLine = " ======= sqlite error, code[-26], message[x] ======= ";
  StderrPackets err;
  EXPECT_EQ(NIMB_OutputDebug(" ======= sqlite error, code[%d], message[%s] ======= ", -26, "x"),
            static_cast<int>(strLine.size()));
  NIMB_OutputDebug("%s|%5.2f|%x|%c|%%", "s", 2.5, 255u, 'c');
  EXPECT_EQ(err.Take(), (std::vector<std::string>{strLine + "\n", "s| 2.50|ff|c|%\n"}));
}

TEST_F(NimbTest, CallbackGetsWholeLinesWithoutNewline) {
  Collected collected;
  NIMB_SetDebugOutput(&Collect, &collected);
  StderrPackets err;
  for (const std::size_t nLen : kLengths) {
    SCOPED_TRACE(nLen);
    collected.lines.clear();
    const std::string strText = Text(nLen);
    EXPECT_EQ(NIMB_OutputDebug("<%s>", strText.c_str()), static_cast<int>(nLen + 2));
    EXPECT_EQ(collected.lines, std::vector<std::string>{"<" + strText + ">"});
  }
  EXPECT_TRUE(err.Take().empty());  // nothing reaches standard error

  NIMB_ResetDebugOutput();
  collected.lines.clear();
  NIMB_OutputDebug("back to stderr");
  EXPECT_TRUE(collected.lines.empty());
  EXPECT_EQ(err.Take(), std::vector<std::string>{"back to stderr\n"});
}

TEST_F(NimbTest, NullSinkSilences) {
  StderrPackets err;
  NIMB_SetDebugOutput(nullptr, nullptr);
  EXPECT_EQ(NIMB_OutputDebug("%s", Text(600).c_str()), 600);
  EXPECT_EQ(NIMB_OutputDebug("short"), 5);
  EXPECT_TRUE(err.Take().empty());
}

}  // namespace
