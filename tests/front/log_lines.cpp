#include "log_lines.h"

#include <regex>
#include <sstream>

#include "test_support.h"

namespace plexa_test {

std::vector<LogLine> readLogLines(const std::string& path) {
  static const std::regex record(
      R"(^\[(0x[0-9a-f]+)\]\[([0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2})\] - (.*)$)");
  std::vector<LogLine> out;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    LogLine l;
    std::smatch m;
    if (std::regex_match(line, m, record)) {
      l.wellFormed = true;
      l.threadId = m[1];
      l.timeStamp = m[2];
      l.message = m[3];
    } else {
      l.message = line;
    }
    out.push_back(l);
  }
  return out;
}

std::vector<std::string> logMessages(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& l : readLogLines(path))
    if (l.wellFormed) out.push_back(l.message);
  return out;
}

}  // namespace plexa_test
