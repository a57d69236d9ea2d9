// Small helpers for tests that fork child processes working on the same file.
#ifndef OMBREL_TESTS_FAULT_CHILDPROCESS_H
#define OMBREL_TESTS_FAULT_CHILDPROCESS_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <vector>

// Under valgrind (the valgrind stage runs the suite that way) the child turns
// leak checking off: it leaves with _exit, still holding whatever the parent
// held at the fork, which is no leak of its own. Where the header is missing
// nothing changes; outside valgrind the request does nothing.
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define OMBREL_CHILD_LEAK_CHECK_OFF() VALGRIND_CLO_CHANGE("--leak-check=no")
#endif
#endif
#ifndef OMBREL_CHILD_LEAK_CHECK_OFF
#define OMBREL_CHILD_LEAK_CHECK_OFF() ((void)0)
#endif

namespace ombrel_fault {

// Forks; the child runs `fn` (returning its exit status) and leaves with
// _exit, so nothing of the test framework runs in it. Returns the child's pid.
template <class F>
pid_t ForkChild(F&& fn) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  OMBREL_CHILD_LEAK_CHECK_OFF();
  int iStatus = 99;
  try {
    iStatus = fn();
  } catch (const std::exception&) {
    iStatus = 98;
  } catch (...) {
    iStatus = 97;
  }
  ::_exit(iStatus);
}

// Waits for `pid`; its exit status, or 128 + the signal that ended it.
inline int WaitChild(pid_t pid) {
  int iStatus = 0;
  while (::waitpid(pid, &iStatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
  if (WIFSIGNALED(iStatus)) return 128 + WTERMSIG(iStatus);
  return -1;
}

// Writes one 32-bit number to a pipe; false when the write fails.
inline bool WriteNumber(int iFd, std::int32_t iValue) {
  return ::write(iFd, &iValue, sizeof iValue) == static_cast<ssize_t>(sizeof iValue);
}

// Reads one 32-bit number; false at the end of the pipe.
inline bool ReadNumber(int iFd, std::int32_t& iValue) {
  char* p = reinterpret_cast<char*>(&iValue);
  size_t nDone = 0;
  while (nDone < sizeof iValue) {
    const ssize_t n = ::read(iFd, p + nDone, sizeof iValue - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

// Every whole number left in the pipe until its end.
inline std::vector<std::int32_t> ReadAllNumbers(int iFd) {
  std::vector<std::int32_t> vec;
  std::int32_t i = 0;
  while (ReadNumber(iFd, i)) vec.push_back(i);
  return vec;
}

}  // namespace ombrel_fault

#endif  // OMBREL_TESTS_FAULT_CHILDPROCESS_H
