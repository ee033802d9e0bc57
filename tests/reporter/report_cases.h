#pragma once
// Reports used by the conversion and command-line tests, with what each
// format must make of them.
#include <ostream>
#include <string>
#include <vector>

namespace reporter_test {

struct Msg {
  int line;
  int column;
  int type;
  std::string text;
};

struct Entry {
  std::string key;
  std::vector<Msg> msgs;
};

struct ReportCase {
  std::string name;
  std::vector<Entry> entries;       // in report order
  std::vector<std::string> gcc;     // expected lines, in output order
  std::vector<std::string> github;  // expected lines; empty with checkGithub false
  bool checkGithub = true;
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t testcases = 0;         // JUnit test cases
  std::size_t failingTestcases = 0;  // JUnit test cases with a failure
  int exitDefault = 0;
  int exitFailOnWarning = 0;
  int exitMaxOneWarning = 0;
};

std::vector<ReportCase> reportCases();

// Test names show the case's name, not its bytes.
inline void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

// The report as JSON (built with a JSON library, so its escaping is right;
// its keys come in that library's order, not plexac's).
std::string reportJson(const std::vector<Entry>& entries);

// plexac's whole output around a report: banners, report, empty line, End.
std::string plexacOutput(const std::string& report);

// Runs the SARIF multitool's validate command with its GitHub rules over the
// files and returns the errors it reports, one per line ("" when there are
// none). `installed` is false when the tool is not on PATH (it installs from
// npm with scripts/setup.sh --test-tools); nothing is checked then.
std::string sarifMultitoolErrors(const std::vector<std::string>& files, const std::string& workDir,
                                 bool& installed);

}  // namespace reporter_test
