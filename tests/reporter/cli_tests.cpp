// The plexac-report program: exit statuses, input from a file or a pipe,
// what it says without a usable report, its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "report_cases.h"
#include "test_support.h"

using plexa_test::ProcessResult;
using plexa_test::runProcess;

namespace {

const std::string kBanners =
    "Welcome to Trovel PlexaDazuRezerezrC(Beta)...\nValidating the parameters...\n";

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
    return runProcess({"/bin/sh", "-c", "cat \"$IN\" | \"$BIN\" " + args},
                      {{"IN", file}, {"BIN", PLEXAC_REPORT_BIN}}, std::chrono::seconds(60));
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
    EXPECT_EQ(run(input, {"--format", "summary", "--fail-on", "warning"}).exitCode,
              c.exitFailOnWarning)
        << c.name;
    EXPECT_EQ(run(input, {"-f", "sarif", "--max-warnings", "1"}).exitCode, c.exitMaxOneWarning)
        << c.name;
    EXPECT_EQ(
        run(input, {"-f", "junit", "--fail-on", "error", "--max-warnings", "100000"}).exitCode,
        c.exitDefault)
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
      {"a failure with a terminal escape in it",
       kBanners + "bad \x1b]0;title\x07 100%\n\nEnd\n",
       {"  bad \\x1b]0;title\\x07 100%\n"},
       "::error title=plexac-report::no report in the input; plexac printed:%0Abad "
       "\\x1b]0;title\\x07 100%25\n"},
      {"empty input",
       "",
       {"no report in the input, and no other text\n"},
       "::error title=plexac-report::no report in the input, and no other text\n"},
      {"a malformed report",
       kBanners +
           R"({"msgs":[{"Key":"a","Value":[{"Line":1,"Column":1,"Type":7,"Message":"x"}]}]})" +
           "\nEnd\n",
       {"plexac-report: error: the report in the input is malformed: \"Type\" 7 is neither 0 "
        "(error) nor 1 (warning)\n"},
       "::error title=plexac-report::the report in the input is malformed: \"Type\" 7 is neither 0 "
       "(error) nor 1 "
       "(warning)\n"},
  };
  for (const auto& c : cases) {
    for (const std::string format : {"gcc", "summary", "sarif", "junit"}) {
      const ProcessResult r = run(c.input, {"--format", format});
      EXPECT_EQ(r.exitCode, 2) << c.name << " " << format;
      // Uploaders need a document: SARIF whose run failed, JUnit with a failing test case.
      if (format == "sarif")
        EXPECT_NE(r.out.find("\"executionSuccessful\":false"), std::string::npos)
            << c.name << r.out;
      else if (format == "junit")
        EXPECT_NE(r.out.find("<failure type=\"error\""), std::string::npos) << c.name << r.out;
      else
        EXPECT_EQ(r.out, "") << c.name << " " << format;
      for (const auto& part : c.errParts)
        EXPECT_NE(r.err.find(part), std::string::npos) << c.name << r.err;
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
      {"an input and a command", {"a.txt", "--", "plexac"}, "either FILE or a command"},
      {"nothing after --", {"--format", "gcc", "--"}, "must be followed by the plexac command"},
      {"--output without a file", {"--output", "junit"}, "--output takes FORMAT=FILE"},
      {"--output with an unknown format", {"--output", "xml=a.xml"}, "--output takes FORMAT=FILE"},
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
  for (const char* option : {"--format", "--output", "--fail-on", "--max-warnings", "--relative-to",
                             "Exit status", " -- PLEXAC"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  // Into a pipe or a file the default is gcc; on a terminal, the summary.
  const std::string input =
      reporter_test::plexacOutput(reporter_test::reportJson({{"a.prw", {{2, 1, 1, "w"}}}}));
  EXPECT_EQ(run(input, {}).out, "a.prw:2:1: warning: w\n");
  const std::string file = tmp.file("tty.txt");
  plexa_test::writeFile(file, input);
  const ProcessResult tty =
      runProcess({"/usr/bin/env", "script", "-qec", "\"$BIN\" \"$IN\"", "/dev/null"},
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
    report += "{\"Line\":" + std::to_string(i + 1) + ",\"Column\":1,\"Type\":1,\"Message\":\"" +
              text + "\"}";
  }
  report += "]}]}";
  const ProcessResult r =
      runPiped(reporter_test::plexacOutput(report), "--format gcc --max-warnings 99999");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), count);
  EXPECT_EQ(r.out.substr(r.out.rfind("big.prw")), "big.prw:100000:1: warning: " + text + "\n");
}

// plexac-report running the command after "--" itself: a stand-in script that
// prints what plexac prints and ends as told.
class Wrapper : public ReportCli {
 protected:
  ProcessResult wrap(const std::string& output, int status, std::vector<std::string> options) {
    const std::string script = tmp.file("fake-plexac" + std::to_string(++scripts_));
    plexa_test::writeFile(script, output);
    std::vector<std::string> argv = {PLEXAC_REPORT_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const char* a : {"--", "/bin/sh", "-c", "cat \"$0\"; exit \"$1\""}) argv.push_back(a);
    argv.push_back(script);
    argv.push_back(std::to_string(status));
    return runProcess(argv, {}, std::chrono::seconds(60), tmp.path());
  }

 private:
  int scripts_ = 0;
};

TEST_F(Wrapper, PassesPlexacsTextThroughAndFailsWhenPlexacFails) {
  const std::string clean = reporter_test::plexacOutput(R"({"msgs":[]})");
  const std::string warning =
      reporter_test::plexacOutput(reporter_test::reportJson({{"a.prw", {{2, 1, 1, "w"}}}}));
  const std::string error =
      reporter_test::plexacOutput(reporter_test::reportJson({{"a.prw", {{2, 1, 0, "e"}}}}));
  struct Case {
    const char* name;
    std::string output;
    int plexacStatus;
    int status;
    std::string out;  // gcc lines
  };
  const Case cases[] = {
      {"a clean run", clean, 0, 0, ""},
      {"warnings", warning, 0, 0, "a.prw:2:1: warning: w\n"},
      {"errors", error, 0, 1, "a.prw:2:1: error: e\n"},
      {"an empty report from a failed plexac", clean, 255, 1,
       "plexac: error: /bin/sh exited with status 255\n"},
      {"a failed plexac with warnings", warning, 1, 1,
       "plexac: error: /bin/sh exited with status 1\na.prw:2:1: warning: w\n"},
      {"no report", kBanners + "FAIL: test case X not found\n\nEnd\n", 0, 2, ""},
      {"no report from a failed plexac", kBanners + "Operation failed\n", 255, 2, ""},
  };
  for (const auto& c : cases) {
    const ProcessResult r = wrap(c.output, c.plexacStatus, {"--format", "gcc"});
    EXPECT_EQ(r.exitCode, c.status) << c.name << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // Banners and text on standard error, as plexac wrote them, without the report.
    EXPECT_EQ(r.err.rfind(kBanners, 0), 0u) << c.name << r.err;
    EXPECT_EQ(r.err.find("{\"msgs\""), std::string::npos) << c.name << r.err;
    if (c.status != 2) {
      EXPECT_EQ(r.err, kBanners + "\nEnd\n") << c.name;
    }
  }
  const ProcessResult failed = wrap(kBanners + "Operation failed\n", 255, {"--format", "github"});
  EXPECT_EQ(failed.exitCode, 2);
  EXPECT_EQ(failed.err, kBanners +
                            "Operation failed\n"
                            "plexac-report: error: /bin/sh exited with status 255; no report in "
                            "the input; plexac printed:\n");
  EXPECT_EQ(failed.out,
            "::error title=plexac-report::/bin/sh exited with status 255; no report in the input; "
            "plexac printed:%0AOperation failed\n");

  const ProcessResult missing =
      runProcess({PLEXAC_REPORT_BIN, "--format", "sarif", "--", tmp.file("no-such-plexac")}, {},
                 std::chrono::seconds(60));
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(
      missing.err.find("cannot run " + tmp.file("no-such-plexac") + ": No such file or directory"),
      std::string::npos)
      << missing.err;
  EXPECT_NE(missing.out.find("\"executionSuccessful\":false"), std::string::npos) << missing.out;
}

TEST_F(Wrapper, KilledPlexacAndExtraOutputFiles) {
  const std::string report = reporter_test::reportJson({{"a.prw", {{2, 1, 0, "e"}}}});
  const std::string script = tmp.file("killed");
  plexa_test::writeFile(script, kBanners + report + "\n");
  const ProcessResult killed = runProcess(
      {PLEXAC_REPORT_BIN, "-f", "gcc", "-o", "junit=out/plexac-junit.xml", "--output",
       "sarif=out/plexac.sarif", "--", "/bin/sh", "-c", "cat \"$0\"; kill -9 $$", script},
      {}, std::chrono::seconds(60), tmp.path());
  std::filesystem::create_directories(
      tmp.file("out"));  // missing before: the files could not be written
  EXPECT_EQ(killed.exitCode, 2);
  EXPECT_NE(killed.err.find("cannot create out/plexac-junit.xml.tmp."), std::string::npos)
      << killed.err;
  EXPECT_EQ(killed.out,
            "plexac: error: /bin/sh was ended by signal 9 (Killed)\na.prw:2:1: error: e\n");

  const ProcessResult again = runProcess(
      {PLEXAC_REPORT_BIN, "-f", "gcc", "-o", "junit=out/plexac-junit.xml", "--output",
       "sarif=out/plexac.sarif", "--", "/bin/sh", "-c", "cat \"$0\"; kill -9 $$", script},
      {}, std::chrono::seconds(60), tmp.path());
  EXPECT_EQ(again.exitCode, 1) << again.err;
  const std::string junit = plexa_test::readFile(tmp.file("out/plexac-junit.xml"));
  EXPECT_NE(junit.find("was ended by signal 9"), std::string::npos) << junit;
  EXPECT_NE(junit.find("<testsuite name=\"plexac\" tests=\"2\" failures=\"2\""), std::string::npos)
      << junit;
  const std::string sarif = plexa_test::readFile(tmp.file("out/plexac.sarif"));
  EXPECT_NE(sarif.find("\"executionSuccessful\":false"), std::string::npos) << sarif;
  // Nothing half-written is left beside them.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.file("out")))
    files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(ReportCli, Latin1NamesOnDiskReachEditorsAsTheirBytes) {
  // The report says café.prw in UTF-8; the file system holds caf\xE9.prw.
  plexa_test::writeFile(tmp.file("caf\xE9.prw"), "User Function C()\nReturn\n");
  const std::string input = reporter_test::plexacOutput(reporter_test::reportJson(
      {{"caf\xC3\xA9.prw", {{2, 1, 1, "w"}}}, {"gone\xC3\xA9.prw", {{1, 1, 1, "v"}}}}));
  const std::string file = tmp.file("latin1-input.txt");
  plexa_test::writeFile(file, input);
  const ProcessResult gcc =
      runProcess({PLEXAC_REPORT_BIN, "-f", "gcc", file}, {}, std::chrono::seconds(60), tmp.path());
  EXPECT_EQ(gcc.out, "caf\xE9.prw:2:1: warning: w\ngone\xC3\xA9.prw:1:1: warning: v\n");
  const ProcessResult sarif = runProcess({PLEXAC_REPORT_BIN, "-f", "sarif", file}, {},
                                         std::chrono::seconds(60), tmp.path());
  EXPECT_NE(sarif.out.find("\"uri\":\"caf%E9.prw\""), std::string::npos) << sarif.out;
  EXPECT_NE(sarif.out.find("\"uri\":\"gone%C3%A9.prw\""), std::string::npos) << sarif.out;
}

// What GitHub code scanning accepts: the multitool with its GitHub rules finds
// no errors in the SARIF of any report of the tests, of a run that failed or
// of input without a report.
TEST_F(ReportCli, SarifOfEveryReportPassesTheMultitoolWithItsGithubRules) {
  plexa_test::writeFile(tmp.file("caf\xE9.prw"), "");
  std::vector<std::pair<std::string, std::string>> inputs;  // name, plexac's output
  // The case of ten thousand messages repeats the others' shapes and would
  // take the multitool minutes.
  for (const auto& c : reporter_test::reportCases())
    if (c.errors + c.warnings <= 1000)
      inputs.emplace_back(c.name,
                          reporter_test::plexacOutput(reporter_test::reportJson(c.entries)));
  inputs.emplace_back(
      "Latin1OnDisk",
      reporter_test::plexacOutput(reporter_test::reportJson(
          {{"caf\xC3\xA9.prw", {{2, 1, 1, "w"}}}, {"/abs/x.prw", {{-1, 0, 0, "e"}}}})));
  inputs.emplace_back("NoReport", kBanners + "FAIL: test case X not found\n\nEnd\n");
  inputs.emplace_back("Malformed", kBanners + "{\"msgs\":[{\"Key\":1}]}\n\nEnd\n");
  std::vector<std::string> sarifFiles;
  for (const auto& [name, input] : inputs) {
    const std::string in = tmp.file(name + ".out");
    plexa_test::writeFile(in, input);
    for (const bool relative : {false, true}) {
      std::vector<std::string> argv = {PLEXAC_REPORT_BIN, "-f", "sarif", in};
      if (relative) argv.insert(argv.begin() + 1, {"--relative-to", tmp.path()});
      const ProcessResult r = runProcess(argv, {}, std::chrono::seconds(60), tmp.path());
      ASSERT_FALSE(r.out.empty()) << name;
      sarifFiles.push_back(tmp.file(name + (relative ? "-relative" : "") + ".sarif"));
      plexa_test::writeFile(sarifFiles.back(), r.out);
    }
  }
  bool installed = false;
  const std::string errors = reporter_test::sarifMultitoolErrors(sarifFiles, tmp.path(), installed);
  if (!installed)
    PLEXA_SKIP_OR_FAIL_IN_CI(
        "sarif-multitool is not installed (npm @microsoft/sarif-multitool; "
        "scripts/setup.sh --test-tools)");
  EXPECT_EQ(errors, "");
}

}  // namespace
