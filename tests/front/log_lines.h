#pragma once
// Reading the client's log file back in tests.
#include <string>
#include <vector>

namespace plexa_test {

struct LogLine {
  bool wellFormed = false;  // "[thread][dd-mm-YYYY HH:MM:SS] - message"
  std::string threadId;
  std::string timeStamp;
  std::string message;  // the whole line when it is not well formed
};

std::vector<LogLine> readLogLines(const std::string& path);
// Messages of the well-formed lines, in file order.
std::vector<std::string> logMessages(const std::string& path);

}  // namespace plexa_test
