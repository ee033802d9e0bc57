#pragma once
// The port values that plexac and plexac-lsp check, wherever a port comes
// from: the command line, PLEXAC_PORT, a .plexac file or the client's
// initializationOptions. One check serves them all, so all test one table.
#include <string>
#include <vector>

namespace plexa_test {

// Not a decimal number from 1 to 65535. An empty value is refused by the check
// itself; as a variable or in a project file it counts as not set, and blanks
// around a value in a project file are not part of it.
inline std::vector<std::string> refusedPorts() {
  return {"",    "0",   "00000", "65536",  "99999", "100000", "-1", "+1",
          "+80", "abc", " 1",    "37231 ", "0x50",  "1e3",    "8O"};
}

inline std::vector<std::string> takenPorts() { return {"1", "80", "7890", "65535", "00080"}; }

}  // namespace plexa_test
