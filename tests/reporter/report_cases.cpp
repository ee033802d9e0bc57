/*
 * Builds report fixtures for the reporter tests. reportJson serializes entries into the report's
 * JSON text, and plexacOutput wraps that text in the banner lines and closing End of the program's
 * output, so a test can feed in the same Entry data it checks against. reportCases pairs each
 * named set of entries with the gcc-style and GitHub-annotation lines, message and JUnit counts,
 * and exit codes expected from it. sarifMultitoolErrors runs an external SARIF validator over
 * files already written and collects the errors it flags.
 */
#include "report_cases.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace reporter_test {

// Gives {"msgs":[{"Key":...,"Value":[...]}]} with entries and messages in the order given, and
// {"msgs":[]} when there are none. Objects here sort their keys alphabetically and dump() adds no
// whitespace, so a message reads {"Column":1,"Line":3,"Message":"...","Type":1}.
std::string reportJson(const std::vector<Entry>& entries) {
  nlohmann::json msgs = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json value = nlohmann::json::array();
    for (const auto& m : e.msgs)
      value.push_back(
          {{"Line", m.line}, {"Column", m.column}, {"Type", m.type}, {"Message", m.text}});
    msgs.push_back({{"Key", e.key}, {"Value", value}});
  }
  return nlohmann::json{{"msgs", msgs}}.dump();
}

// For a report "{}" the result ends with "{}\n\nEnd\n".
std::string plexacOutput(const std::string& report) {
  return "Welcome to Trovel PlexaDazuRezerezrC(Beta)...\nValidating the parameters...\n" + report +
         "\n\nEnd\n";
}

namespace {

// 100 files of 100 messages each. Message i gets line i + 1, column i % 3, and type 0 (error) when
// i % 10 == 0, else 1 (warning); a zero column is left out. For i = 0 the expected line is
// "src/m000.prw:1: error: message 0 of file 0: \"q\"", and for i = 4 it is "src/m000.prw:5:1:
// warning: ...".
ReportCase manyMessages() {
  ReportCase c;
  c.name = "TenThousandMessages";
  constexpr int kFiles = 100, kPerFile = 100;
  char key[32];
  for (int f = kFiles - 1; f >= 0; --f) {  // the report's order is not the output's
    std::snprintf(key, sizeof key, "src/m%03d.prw", f);
    Entry e{key, {}};
    for (int i = 0; i < kPerFile; ++i)
      e.msgs.push_back(
          {i + 1, i % 3, i % 10 == 0 ? 0 : 1,
           "message " + std::to_string(i) + " of file " + std::to_string(f) + ": \"q\""});
    c.entries.push_back(e);
  }
  // The expected lines run from m000 to m099 with messages in order, while the entries above were
  // added from m099 down.
  for (int f = 0; f < kFiles; ++f) {
    std::snprintf(key, sizeof key, "src/m%03d.prw", f);
    for (int i = 0; i < kPerFile; ++i) {
      const std::string type = i % 10 == 0 ? "error" : "warning";
      const std::string text =
          "message " + std::to_string(i) + " of file " + std::to_string(f) + ": \"q\"";
      std::string gccLoc = std::string(key) + ":" + std::to_string(i + 1);
      std::string ghLoc = "file=" + std::string(key) + ",line=" + std::to_string(i + 1);
      if (i % 3 > 0) {
        gccLoc += ":" + std::to_string(i % 3);
        ghLoc += ",col=" + std::to_string(i % 3);
      }
      c.gcc.push_back(gccLoc + ": " + type + ": " + text);
      c.github.push_back("::" + type + " " + ghLoc + "::" + text);
    }
  }
  // The errors are i = 0, 10, ..., 90 in each file: 1000 errors and 9000 warnings. Every file
  // fails through its i = 0 error. Test cases are the files plus one, matching Empty's 1 and the 3
  // given by two files.
  c.errors = kFiles * kPerFile / 10;
  c.warnings = kFiles * kPerFile - c.errors;
  c.testcases = kFiles + 1;
  c.failingTestcases = kFiles;
  c.exitDefault = c.exitFailOnWarning = c.exitMaxOneWarning = 1;
  return c;
}

}  // namespace

// Entries keep report order, while the gcc and github lines list files in ascending byte order of
// key, so each case with several files also checks the sorting.
std::vector<ReportCase> reportCases() {
  std::vector<ReportCase> cases;

  {
    // An empty report exits 0 under every policy and still yields one JUnit test case.
    ReportCase c;
    c.name = "Empty";
    c.testcases = 1;
    cases.push_back(c);
  }
  {
    // Two warnings: the default exit stays 0, while failing on warnings or allowing at most one
    // warning gives 1.
    ReportCase c;
    c.name = "WarningsOnly";
    c.entries = {{"src/b.prw", {{7, 1, 1, "variable cUnused is declared but not used"}}},
                 {"src/a.prw", {{3, 1, 1, "line is longer than 200 characters"}}}};
    c.gcc = {"src/a.prw:3:1: warning: line is longer than 200 characters",
             "src/b.prw:7:1: warning: variable cUnused is declared but not used"};
    c.github = {"::warning file=src/a.prw,line=3,col=1::line is longer than 200 characters",
                "::warning file=src/b.prw,line=7,col=1::variable cUnused is declared but not used"};
    c.warnings = 2;
    c.testcases = 3;
    c.exitFailOnWarning = 1;
    c.exitMaxOneWarning = 1;
    cases.push_back(c);
  }
  {
    ReportCase c;
    c.name = "Errors";
    c.entries = {{"/p/src/Report.prw", {{12, 1, 0, "NEXT closes a IF block opened in line 10"}}},
                 {"/p/src/Customer.prw",
                  {{7, 1, 1, "variable cUnused is declared but not used"},
                   {9, 1, 0, "IF block is not closed"}}}};
    c.gcc = {"/p/src/Customer.prw:7:1: warning: variable cUnused is declared but not used",
             "/p/src/Customer.prw:9:1: error: IF block is not closed",
             "/p/src/Report.prw:12:1: error: NEXT closes a IF block opened in line 10"};
    c.github = {
        "::warning file=/p/src/Customer.prw,line=7,col=1::variable cUnused is declared but not "
        "used",
        "::error file=/p/src/Customer.prw,line=9,col=1::IF block is not closed",
        "::error file=/p/src/Report.prw,line=12,col=1::NEXT closes a IF block opened in line 10"};
    c.errors = 2;
    c.warnings = 1;
    c.testcases = 3;
    c.failingTestcases = 2;
    c.exitDefault = c.exitFailOnWarning = c.exitMaxOneWarning = 1;
    cases.push_back(c);
  }
  {
    ReportCase c;
    // NOSOURCE messages lose their file, showing as "plexac:" or title=plexac, and also lose their
    // line even when it is 1. Line -1 drops both line and column (src/a.prw has column 1 yet shows
    // neither), and column 0 drops only the column.
    c.name = "NoSourceAndLineMinusOne";
    c.entries = {{"src/b.prw", {{5, 0, 1, "line is longer than 200 characters"}}},
                 {"NOSOURCE",
                  {{-1, 0, 0, "Connection refused"},
                   {1, 0, 0, "Can't connect to server:"},
                   {-1, 0, 1, "Source x.prw Skipped!"}}},
                 {"src/a.prw", {{-1, 1, 0, "Invalid server return."}}}};
    c.gcc = {"plexac: error: Connection refused",
             "plexac: error: Can't connect to server:", "plexac: warning: Source x.prw Skipped!",
             "src/a.prw: error: Invalid server return.",
             "src/b.prw:5: warning: line is longer than 200 characters"};
    c.github = {"::error title=plexac::Connection refused",
                "::error title=plexac::Can't connect to server:",
                "::warning title=plexac::Source x.prw Skipped!",
                "::error file=src/a.prw::Invalid server return.",
                "::warning file=src/b.prw,line=5::line is longer than 200 characters"};
    c.errors = 3;
    c.warnings = 2;
    c.testcases = 3;  // plexac itself (the NOSOURCE messages), a.prw, b.prw
    // The failing cases are the NOSOURCE one and a.prw, which hold errors; b.prw has only a
    // warning.
    c.failingTestcases = 2;
    c.exitDefault = c.exitFailOnWarning = c.exitMaxOneWarning = 1;
    cases.push_back(c);
  }
  {
    ReportCase c;
    // gcc lines write LF as \n, CR as \r and the escape byte as \x1b, keeping tabs and non-ASCII
    // bytes. GitHub lines encode % as %25, LF as %0A and CR as %0D, leave the escape byte raw, and
    // in file= also encode ':' as %3A and ',' as %2C. k1 sorts first because 'R' precedes 't'.
    c.name = "QuotesBackslashesTabsNonAscii";
    const std::string k1 = "src/Relatório \"q\" \\ x:y,z.prw";
    const std::string k2 = "src/tab\there.prw";
    c.entries = {{k2, {{1, 1, 1, "emoji \xF0\x9F\x98\x80 and %0A literal \x1b[0m"}}},
                 {k1,
                  {{3, 1, 0, "expected \")\" near 'C:\\dir\\' – 100% «bad» <&>"},
                   {4, 2, 1, "line1\nline2\r\tend 日本"}}}};
    c.gcc = {k1 + ":3:1: error: expected \")\" near 'C:\\dir\\' – 100% «bad» <&>",
             k1 + ":4:2: warning: line1\\nline2\\r\tend 日本",
             k2 + ":1:1: warning: emoji \xF0\x9F\x98\x80 and %0A literal \\x1b[0m"};
    const std::string p1 = "src/Relatório \"q\" \\ x%3Ay%2Cz.prw";
    c.github = {
        "::error file=" + p1 + ",line=3,col=1::expected \")\" near 'C:\\dir\\' – 100%25 «bad» <&>",
        "::warning file=" + p1 + ",line=4,col=2::line1%0Aline2%0D\tend 日本",
        "::warning file=" + k2 + ",line=1,col=1::emoji \xF0\x9F\x98\x80 and %250A literal \x1b[0m"};
    c.errors = 1;
    c.warnings = 2;
    c.testcases = 3;
    c.failingTestcases = 1;
    c.exitDefault = c.exitFailOnWarning = c.exitMaxOneWarning = 1;
    cases.push_back(c);
  }
  cases.push_back(manyMessages());
  return cases;
}

// command -v run through /bin/sh sets `installed` and gives the path to run. A path with
// characters other than letters, digits and /._- is noted as a problem but still passed. An
// exception while reading or parsing the log returns what was gathered, with its text. A log
// lacking "runs", "tool" or "driver" makes at() throw out of the function.
std::string sarifMultitoolErrors(const std::vector<std::string>& files, const std::string& workDir,
                                 bool& installed) {
  const plexa_test::ProcessResult which =
      plexa_test::runProcess({"/bin/sh", "-c", "command -v sarif-multitool"});
  installed = which.exitCode == 0;
  if (!installed) return "";
  // The npm wrapper hands its arguments to a shell: the rule list is quoted
  // for it, and the paths must not need quoting.
  const std::string log = workDir + "/multitool-log.sarif";
  std::string tool = which.out;
  while (!tool.empty() && (tool.back() == '\n' || tool.back() == '\r')) tool.pop_back();
  std::vector<std::string> argv = {tool,           "validate", "--rule-kind",
                                   "\"Sarif;Gh\"", "--output", log};
  std::string problems;
  for (const auto& f : files) {
    if (f.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") !=
        std::string::npos)
      problems += "a path the multitool's shell would split: " + f + "\n";
    argv.push_back(f);
  }
  std::remove(log.c_str());  // the tool will not write over an earlier log
  const plexa_test::ProcessResult r =
      plexa_test::runProcess(argv, {}, std::chrono::seconds(300), workDir);
  // A failing exit is noted, yet the log is still read, so its findings are listed too.
  if (r.exitCode != 0)
    problems += "sarif-multitool exited with " + std::to_string(r.exitCode) + ":\n" + r.out + r.err;
  nlohmann::json out;
  try {
    out = nlohmann::json::parse(plexa_test::readFile(log));
  } catch (const std::exception& e) {
    return problems + "no log from sarif-multitool (" + e.what() + "):\n" + r.out + r.err;
  }
  for (const auto& run : out.at("runs")) {
    const auto& rules = run.at("tool").at("driver").value("rules", nlohmann::json::array());
    for (const auto& result : run.value("results", nlohmann::json::array())) {
      // A result's level defaults to its rule's.
      std::string level = result.value("level", "");
      // A result with no level takes its rule's defaultConfiguration.level, else "warning".
      // Without a ruleIndex, or with one past the rules (3 of 2), the level stays empty and the
      // result is skipped.
      if (level.empty() && result.contains("ruleIndex") &&
          result.at("ruleIndex").get<std::size_t>() < rules.size())
        level = rules[result.at("ruleIndex").get<std::size_t>()]
                    .value("defaultConfiguration", nlohmann::json::object())
                    .value("level", "warning");
      if (level != "error") continue;
      problems += result.value("ruleId", "?") + " " + result.at("message").dump() + " in " +
                  result.value("locations", nlohmann::json::array()).dump() + "\n";
    }
    // Notifications count only when their level is explicitly "error".
    for (const auto& invocation : run.value("invocations", nlohmann::json::array())) {
      for (const char* kind : {"toolExecutionNotifications", "toolConfigurationNotifications"})
        for (const auto& n : invocation.value(kind, nlohmann::json::array()))
          if (n.value("level", "warning") == "error")
            problems += std::string(kind) + ": " + n.dump() + "\n";
    }
  }
  return problems;
}

}  // namespace reporter_test
