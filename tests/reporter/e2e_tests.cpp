// plexac against plexa-devserver, its output through plexac-report, and the
// reports of real runs checked against the report's JSON Schema.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "report_cases.h"
#include "test_support.h"

using plexa_test::ProcessResult;
using plexa_test::runProcess;

namespace {

const std::string kExamples = EXAMPLES_DIR;

// A loopback port on which nothing listens: bound, read back and released.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ReportEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = tmp.file("devserver.ini");
    plexa_test::writeFile(
        config, plexa_test::readFile(std::string(SOURCE_DIR) + "/devserver/devserver.example.ini"));
    server = std::make_unique<plexa_test::ChildProcess>(
        std::vector<std::string>{DEVSERVER_BIN, "--config", config, "--port", "0"},
        std::map<std::string, std::string>{{"TMPDIR", tmp.path()}});
    std::string line;
    const std::string prefix = "listening on 127.0.0.1:";
    while (server->readLine(line, std::chrono::seconds(20))) {
      if (line.rfind(prefix, 0) == 0) {
        port = std::stoi(line.substr(prefix.size()));
        break;
      }
    }
    ASSERT_NE(port, 0) << "plexa-devserver did not start";
    client = tmp.file("client");
    std::filesystem::create_directories(client);
  }

  // A shell command line with $PLEXAC, $REPORT, $PORT, $EX and $ROOT set, run
  // in the client's own TMPDIR.
  ProcessResult shell(const std::string& script, int atPort = 0) {
    return runProcess({"/bin/sh", "-c", script},
                      {{"PLEXAC", PLEXAC_BIN},
                       {"REPORT", PLEXAC_REPORT_BIN},
                       {"PORT", std::to_string(atPort ? atPort : port)},
                       {"EX", kExamples},
                       {"ROOT", SOURCE_DIR},
                       {"TMPDIR", client}},
                      std::chrono::seconds(120), tmp.path());
  }

  // plexac's whole output for a task, as the CI recipe keeps it.
  std::string plexacOutput(const std::string& taskOptions,
                           const std::string& login = "--user builder --password secret",
                           int atPort = 0) {
    const ProcessResult r =
        shell("\"$PLEXAC\" --server 127.0.0.1 --port \"$PORT\" --enviroment ENVIRONMENT " + login +
                  " " + taskOptions,
              atPort);
    EXPECT_FALSE(r.timedOut);
    return r.out;
  }

  plexa_test::TempDir tmp;
  std::unique_ptr<plexa_test::ChildProcess> server;
  int port = 0;
  std::string client;
};

const char* kCompileExamples = "--compileFolder \"$EX\" --include \"$EX/include\"";

TEST_F(ReportEndToEnd, ExamplesPipedIntoGccGiveTheTwoDocumentedMessages) {
  const ProcessResult r = shell(
      "\"$PLEXAC\" --server 127.0.0.1 --port \"$PORT\" --enviroment ENVIRONMENT "
      "--user builder --password secret " +
      std::string(kCompileExamples) + " | \"$REPORT\" --format gcc");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(
      r.out,
      kExamples + "/src/Customer.prw:7:1: warning: variable cUnused is declared but not used\n" +
          kExamples + "/src/Report.prw:12:1: error: NEXT closes a IF block opened in line 10\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ReportEndToEnd, TheCiRecipeFailsWithAnnotations) {
  // The recipe's steps: keep plexac's output and status, then annotate.
  const ProcessResult r = shell(
      "status=0\n"
      "\"$PLEXAC\" --server 127.0.0.1 --port \"$PORT\" --enviroment ENVIRONMENT --user builder "
      "--password secret "
      "--compileFolder \"$EX\" --include \"$EX/include\" > plexac.out || status=$?\n"
      "\"$REPORT\" --format junit plexac.out > plexac-junit.xml\n"
      "\"$REPORT\" --format github --relative-to \"$ROOT\" plexac.out || exit $?\n"
      "exit $status\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "::warning file=examples/src/Customer.prw,line=7,col=1::variable cUnused is declared "
            "but not used\n"
            "::error file=examples/src/Report.prw,line=12,col=1::NEXT closes a IF block opened in "
            "line 10\n");
  const std::string junit = plexa_test::readFile(tmp.file("plexac-junit.xml"));
  EXPECT_NE(junit.find("<testsuite name=\"plexac\" tests=\"3\" failures=\"1\""), std::string::npos)
      << junit;

  // A clean source: the same steps pass.
  const ProcessResult clean = shell(
      "printf '%s\\n' \"$EX/src/Main.prw\" > list.txt\n"
      "\"$PLEXAC\" --server 127.0.0.1 --port \"$PORT\" --enviroment ENVIRONMENT --user builder "
      "--password secret "
      "--compileFiles list.txt --include \"$EX/include\" > plexac.out || exit $?\n"
      "\"$REPORT\" --format github plexac.out\n");
  EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "");
}

TEST_F(ReportEndToEnd, ClientSideProblemsAndTasksWithoutAReport) {
  // No server: plexac's report holds the connection failure, shown without a line.
  const ProcessResult refused = shell(
      "\"$PLEXAC\" --server 127.0.0.1 --port \"$PORT\" --enviroment ENVIRONMENT --compileFolder "
      "\"$EX\" "
      "| \"$REPORT\" --format gcc",
      closedPort());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out,
            "plexac: error: Connection refused\nplexac: error: Can't connect to server:\n");

  // A test case prints its answer and no report: status 2, the answer shown.
  const ProcessResult testcase = shell(
      "\"$PLEXAC\" --server 127.0.0.1 --port \"$PORT\" --enviroment ENVIRONMENT --user builder "
      "--password secret --testcase NOPE | \"$REPORT\" --format gcc");
  EXPECT_EQ(testcase.exitCode, 2);
  EXPECT_EQ(testcase.out, "");
  EXPECT_EQ(testcase.err,
            "plexac-report: error: no report in the input; plexac printed:\n"
            "  FAIL: test case NOPE not found in the RPO of ENVIRONMENT\n");
}

// The report line of plexac's output.
std::string reportLine(const std::string& out) {
  const std::size_t begin = out.find("{\"msgs\":");
  if (begin == std::string::npos) return "";
  return out.substr(begin, out.find('\n', begin) - begin);
}

TEST_F(ReportEndToEnd, ReportsOfRealRunsMatchTheSchema) {
  const std::string src = tmp.file("src");
  std::filesystem::create_directories(src);
  plexa_test::writeFile(src + "/Relatório \"final\".prw",
                        "User Function R()\n  Local c := \"abc\nReturn\n");
  plexa_test::writeFile(src + "/inc.prw", "#include \"nothere.ch\"\nUser Function I()\nReturn\n");
  plexa_test::writeFile(tmp.file("list.txt"), src + "/Relatório \"final\".prw\n" + src +
                                                  "/inc.prw\n" + src + "/missing.prw\n" +
                                                  kExamples + "/src/Main.prw\n");

  const std::pair<std::string, std::string> runs[] = {
      {"examples", plexacOutput(kCompileExamples)},
      {"files", plexacOutput("--compileFiles list.txt --include \"$EX/include\"")},
      {"clean", plexacOutput("--compileFolder \"$EX/include\"")},
      {"defrag", plexacOutput("--defrag")},
      {"wrong-password", plexacOutput("--defrag", "--user builder --password wrong")},
      {"refused", plexacOutput(kCompileExamples, "--user builder --password secret", closedPort())},
  };
  std::vector<std::string> args = {"/usr/bin/env", "python3",
                                   std::string(SOURCE_DIR) + "/tests/reporter/validate_reports.py",
                                   std::string(SOURCE_DIR) + "/docs/report.schema.json"};
  for (const auto& [name, out] : runs) {
    const std::string line = reportLine(out);
    ASSERT_FALSE(line.empty()) << name << ": " << out;
    args.push_back(tmp.file(name + ".json"));
    plexa_test::writeFile(args.back(), line);
  }
  const ProcessResult valid = runProcess(args);
  EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;

  // Their SARIF is what GitHub code scanning accepts.
  std::vector<std::string> sarifFiles;
  for (const auto& [name, out] : runs) {
    sarifFiles.push_back(tmp.file(name + ".sarif"));
    plexa_test::writeFile(tmp.file(name + ".out"), out);
    const ProcessResult sarif = shell("\"$REPORT\" --format sarif --relative-to \"$ROOT\" " + name +
                                      ".out > " + name + ".sarif");
    EXPECT_NE(sarif.exitCode, 2) << name << sarif.err;
  }
  bool installed = false;
  const std::string errors = reporter_test::sarifMultitoolErrors(sarifFiles, tmp.path(), installed);
  if (installed)
    EXPECT_EQ(errors, "");
  else if (plexa_test::underCi())
    ADD_FAILURE()
        << "CI=true, and sarif-multitool is not installed (npm @microsoft/sarif-multitool; "
           "scripts/setup.sh --test-tools): the SARIF of real runs was not validated";
  else
    std::cout << "[  NOTE    ] sarif-multitool is not installed; the SARIF of real runs was not "
                 "validated\n";

  // The schema has teeth: each of these breaks it.
  const std::string invalid[] = {
      R"({"msgs":[{"Key":"a","Value":[{"Line":1,"Column":1,"Type":2,"Message":"x"}]}]})",
      R"({"msgs":[{"Key":"a","Value":[{"Line":1,"Column":1,"Type":0}]}]})",
      R"({"msgs":[{"Key":"a","Value":[{"Line":"1","Column":1,"Type":0,"Message":"x"}]}]})",
      R"({"msgs":[{"Key":1,"Value":[]}]})",
      R"({"msgs":[{"Key":"a","Value":[]}]})",
      R"({"msgs":{}})",
      R"({})",
  };
  for (const auto& report : invalid) {
    const std::string file = tmp.file("invalid.json");
    plexa_test::writeFile(file, report);
    const ProcessResult r = runProcess({args[0], args[1], args[2], args[3], file});
    EXPECT_EQ(r.exitCode, 1) << report << "\n" << r.out << r.err;
  }
}

// The CI recipe with plexac-report running plexac: no pipefail, no "|| true",
// the password from PLEXAC_PASSWORD, and a failing step whenever plexac or
// the sources fail.
TEST_F(ReportEndToEnd, TheWrapperFailsTheStepWheneverPlexacOrTheSourcesFail) {
  const std::string recipe =
      "set -e\n"
      "\"$REPORT\" --format github --relative-to \"$ROOT\" --output junit=plexac-junit.xml -- "
      "\"$PLEXAC\" --server 127.0.0.1 --port \"$PORT\" --enviroment ENVIRONMENT --user builder ";
  // Compile errors: annotations, a JUnit file, status 1; plexac's text on standard error.
  const ProcessResult errors = shell("export PLEXAC_PASSWORD=secret\n" + recipe + kCompileExamples);
  EXPECT_EQ(errors.exitCode, 1) << errors.err;
  EXPECT_EQ(errors.out,
            "::warning file=examples/src/Customer.prw,line=7,col=1::variable cUnused is declared "
            "but not used\n"
            "::error file=examples/src/Report.prw,line=12,col=1::NEXT closes a IF block opened in "
            "line 10\n");
  EXPECT_NE(errors.err.find("Welcome to Trovel PlexaDazuRezerezrC(Beta)...\n"), std::string::npos)
      << errors.err;
  EXPECT_NE(plexa_test::readFile(tmp.file("plexac-junit.xml")).find("failures=\"1\""),
            std::string::npos);

  // A clean compile passes.
  const ProcessResult clean =
      shell("export PLEXAC_PASSWORD=secret\n" + recipe + "--compileFolder \"$EX/include\"");
  EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "");

  // A refused login and a server that is not there fail the step.
  const ProcessResult wrong = shell("export PLEXAC_PASSWORD=wrong\n" + recipe + "--defrag");
  EXPECT_NE(wrong.exitCode, 0) << wrong.out << wrong.err;
  EXPECT_NE(wrong.out.find("::error title=plexac::"), std::string::npos) << wrong.out;
  const ProcessResult refused =
      shell("export PLEXAC_PASSWORD=secret\n" + recipe + kCompileExamples, closedPort());
  EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("::error title=plexac::"), std::string::npos) << refused.out;

  // A task without a report (a test case that is not there) fails with 2.
  const ProcessResult testcase =
      shell("export PLEXAC_PASSWORD=secret\n" + recipe + "--testcase NOPE");
  EXPECT_EQ(testcase.exitCode, 2) << testcase.out << testcase.err;
  EXPECT_NE(testcase.err.find("FAIL: test case NOPE not found in the RPO of ENVIRONMENT"),
            std::string::npos)
      << testcase.err;
}

}  // namespace
