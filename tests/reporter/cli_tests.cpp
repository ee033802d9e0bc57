// The plexac-report program: exit statuses, input from a file or a pipe,
// what it says without a usable report, its command line.
#include <algorithm>

#include <gtest/gtest.h>

#include "report_cases.h"
#include "test_support.h"

using plexa_test::ProcessResult;
using plexa_test::runProcess;

namespace {

const std::string kBanners = "Welcome to Trovel PlexaDazuRezerezrC(Beta)...\nValidating the parameters...\n";

class ReportCli : public ::testing::Test {
 protected:
  // Runs plexac-report on a file holding `input`.
  ProcessResult run(const std::string& input, std::vector<std::string> args) {
    const std::string file = tmp.file("input" + std::to_string(++files_) + ".txt");
    plexa_test::writeFile(file, input);
    args.insert(args.begin(), PLEXAC_REPORT_BIN);
    args.push_back(file);
    return runProcess(args, {}, std::chrono::seconds(60));
  }
  // The same through a pipe into standard input.
  ProcessResult runPiped(const std::string& input, const std::string& args) {
    const std::string file = tmp.file("piped" + std::to_string(++files_) + ".txt");
    plexa_test::writeFile(file, input);
    return runProcess({"/bin/sh", "-c", "cat \"$IN\" | \"$BIN\" " + args}, {{"IN", file}, {"BIN", PLEXAC_REPORT_BIN}},
                      std::chrono::seconds(60));
  }
  plexa_test::TempDir tmp;

 private:
  int files_ = 0;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + '\n';
  return out;
}

TEST_F(ReportCli, ExitStatusAndOutputOfEveryReport) {
  for (const auto& c : reporter_test::reportCases()) {
    const std::string input = reporter_test::plexacOutput(reporter_test::reportJson(c.entries));
    const ProcessResult gcc = run(input, {"--format", "gcc"});
    EXPECT_EQ(gcc.exitCode, c.exitDefault) << c.name << gcc.err;
    EXPECT_EQ(gcc.out, joined(c.gcc)) << c.name;
    EXPECT_EQ(gcc.err, "") << c.name;
    EXPECT_EQ(run(input, {"--format", "summary", "--fail-on", "warning"}).exitCode, c.exitFailOnWarning) << c.name;
    EXPECT_EQ(run(input, {"-f", "sarif", "--max-warnings", "1"}).exitCode, c.exitMaxOneWarning) << c.name;
    EXPECT_EQ(run(input, {"-f", "junit", "--fail-on", "error", "--max-warnings", "100000"}).exitCode, c.exitDefault)
        << c.name;
    const ProcessResult piped = runPiped(input, "--format github");
    EXPECT_EQ(piped.exitCode, c.exitDefault) << c.name;
    EXPECT_EQ(piped.out, joined(c.github)) << c.name;
  }
}

TEST_F(ReportCli, WithoutAUsableReportTheStatusIsTwoAndPlexacsTextIsShown) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> errParts;  // in standard error
    std::string githubOut;              // the annotation with --format github
  };
  const Case cases[] = {
      {"a task that prints text instead",
       kBanners + "FAIL: test case X not found in the RPO of ENVIRONMENT\n\nEnd\n",
       {"plexac-report: error: no report in the input; plexac printed:\n",
        "  FAIL: test case X not found in the RPO of ENVIRONMENT\n"},
       "::error title=plexac-report::no report in the input; plexac printed:%0A"
       "FAIL: test case X not found in the RPO of ENVIRONMENT\n"},
      {"a failure with a terminal escape in it", kBanners + "bad \x1b]0;title\x07 100%\n\nEnd\n",
       {"  bad \\x1b]0;title\\x07 100%\n"},
       "::error title=plexac-report::no report in the input; plexac printed:%0Abad \\x1b]0;title\\x07 100%25\n"},
      {"empty input", "", {"no report in the input, and no other text\n"},
       "::error title=plexac-report::no report in the input, and no other text\n"},
      {"a malformed report", kBanners + R"({"msgs":[{"Key":"a","Value":[{"Line":1,"Column":1,"Type":7,"Message":"x"}]}]})" + "\nEnd\n",
       {"plexac-report: error: the report in the input is malformed: \"Type\" 7 is neither 0 (error) nor 1 (warning)\n"},
       "::error title=plexac-report::the report in the input is malformed: \"Type\" 7 is neither 0 (error) nor 1 "
       "(warning)\n"},
  };
  for (const auto& c : cases) {
    for (const std::string format : {"gcc", "summary", "sarif", "junit"}) {
      const ProcessResult r = run(c.input, {"--format", format});
      EXPECT_EQ(r.exitCode, 2) << c.name << " " << format;
      EXPECT_EQ(r.out, "") << c.name << " " << format;
      for (const auto& part : c.errParts) EXPECT_NE(r.err.find(part), std::string::npos) << c.name << r.err;
    }
    const ProcessResult gh = run(c.input, {"--format", "github"});
    EXPECT_EQ(gh.exitCode, 2) << c.name;
    EXPECT_EQ(gh.out, c.githubOut) << c.name;
  }
}

TEST_F(ReportCli, CommandLineMistakesAndUnreadableInputsGiveTwo) {
  const std::string report = R"({"msgs":[]})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string errPart;
  };
  const std::string missing = tmp.file("missing.txt");
  const Case cases[] = {
      {"unknown format", {"--format", "xml"}, "unknown format 'xml'"},
      {"unknown option", {"--colour"}, "unrecognised option"},
      {"bad --fail-on", {"--fail-on", "note"}, "--fail-on takes error or warning"},
      {"negative --max-warnings", {"--max-warnings=-1"}, "--max-warnings takes"},
      {"--max-warnings not a number", {"--max-warnings", "many"}, "max-warnings"},
      {"two inputs", {"a.txt", "b.txt"}, "too many positional options"},
      {"a file that does not exist", {missing}, "cannot open " + missing},
      {"a directory", {"/"}, "/ is a directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {PLEXAC_REPORT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runProcess(argv, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 2) << c.name;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST_F(ReportCli, HelpVersionAndTheDefaultFormat) {
  for (const char* spelling : {"--version", "-v", "-V"}) {
    const ProcessResult version = runProcess({PLEXAC_REPORT_BIN, spelling});
    EXPECT_EQ(version.exitCode, 0) << spelling;
    EXPECT_EQ(version.out, std::string("plexac-report ") + PLEXA_VERSION + "\n") << spelling;
  }

  const ProcessResult help = runProcess({PLEXAC_REPORT_BIN, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--format", "--fail-on", "--max-warnings", "--relative-to", "Exit status"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  // Into a pipe or a file the default is gcc; on a terminal, the summary.
  const std::string input = reporter_test::plexacOutput(
      reporter_test::reportJson({{"a.prw", {{2, 1, 1, "w"}}}}));
  EXPECT_EQ(run(input, {}).out, "a.prw:2:1: warning: w\n");
  const std::string file = tmp.file("tty.txt");
  plexa_test::writeFile(file, input);
  const ProcessResult tty = runProcess({"/usr/bin/env", "script", "-qec", "\"$BIN\" \"$IN\"", "/dev/null"},
                                       {{"BIN", PLEXAC_REPORT_BIN}, {"IN", file}}, std::chrono::seconds(60));
  EXPECT_EQ(tty.exitCode, 0) << tty.err;
  EXPECT_NE(tty.out.find("messages"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("warnings"), std::string::npos) << tty.out;
  EXPECT_EQ(tty.out.find("a.prw:2:1"), std::string::npos) << tty.out;
}

TEST_F(ReportCli, AReportOfManyMegabytesIsReadFromAPipe) {
  // 20 MB through a pipe: the whole input is read, plexac's last line too.
  std::string report = "{\"msgs\":[{\"Key\":\"big.prw\",\"Value\":[";
  const std::string text(200, 'x');
  const int count = 100000;
  for (int i = 0; i < count; ++i) {
    if (i) report += ',';
    report += "{\"Line\":" + std::to_string(i + 1) + ",\"Column\":1,\"Type\":1,\"Message\":\"" + text + "\"}";
  }
  report += "]}]}";
  const ProcessResult r = runPiped(reporter_test::plexacOutput(report), "--format gcc --max-warnings 99999");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), count);
  EXPECT_EQ(r.out.substr(r.out.rfind("big.prw")), "big.prw:100000:1: warning: " + text + "\n");
}

}  // namespace
