// Checks the installed debug-output header: a redirected sink receives the line
// of a failed statement, and the error carries the engine's code.
#include <NIMB/NIMB.h>
#include <Ombrel/Ombrel.h>

#include <cstdio>
#include <string>

namespace {
void Collect(const char* pszLine, void* pContext) {
  static_cast<std::string*>(pContext)->append(pszLine).append("\n");
}
}  // namespace

int main() {
  std::string strLines;
  NIMB_SetDebugOutput(&Collect, &strLines);
  int iCode = 0;
  try {
    Ombrel::CSQLite3Conn conn;
    conn.Open(":memory:", false, "");
    conn.Execute("select * from no_such_table");
  } catch (const Ombrel::CSQlite3Error& e) {
    iCode = e.ErrCode();
  }
  NIMB_ResetDebugOutput();
  std::printf("code %d\n%s", iCode, strLines.c_str());
  return 0;
}
