// A translation unit that includes nothing but the library's header, and
// catches the two standard exceptions the header documents: it compiles only
// when the header stands alone.
#include <Ombrel/Ombrel.h>

namespace ombrel_test {

// 1 for std::out_of_range, 2 for std::invalid_argument, 0 when nothing threw.
int ThrownByParameter(Ombrel::CSQLite3Statement& stmt, bool bByName) {
  try {
    if (bByName) {
      stmt.Bind(":nosuch", 1);
    } else {
      stmt.Bind(0, 1);
    }
  } catch (const std::out_of_range&) {
    return 1;
  } catch (const std::invalid_argument&) {
    return 2;
  }
  return 0;
}

}  // namespace ombrel_test
