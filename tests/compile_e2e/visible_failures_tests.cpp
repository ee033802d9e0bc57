// Compilations that fail say why in their report and exit non-zero; listed
// files that are left out, oversized sources and a full temporary folder are
// reported; the status line appears on a terminal only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "e2e_support.h"
#include "message_ids.h"
#include "test_peer.h"

using compile_e2e::ClientRun;
using compile_e2e::runClient;
using korvo::basic::MessageCompile;
using korvo::devserver::BodyReader;
using korvo::devserver::BodyWriter;
using korvo::devserver::TestPeer;
using plexa_test::writeFile;
namespace fs = std::filesystem;

namespace {

using namespace plexa_test::ids;

class VisibleFailures : public ::testing::Test {
 protected:
  std::string dir(const std::string& rel) {
    fs::create_directories(tmp.file(rel));
    return tmp.file(rel);
  }
  ClientRun run(const std::vector<std::string>& task) {
    return runClient(peer.port(), tmp.path(), task);
  }
  std::multiset<std::string> compiledNames() {
    std::multiset<std::string> names;
    for (const auto& f : peer.requests()) {
      if (f.id != kCompile) continue;
      BodyReader r(f.body);
      names.insert(r.string());
    }
    return names;
  }

  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  plexa_test::ScopedEnv noProgress{"PLEXAC_PROGRESS", ""};
  TestPeer peer;
};

// The report as a CI job reads it: plexac-report fails and prints the error.
void expectReportFails(const ClientRun& r, const std::string& dir) {
  const std::string file = dir + "/report.json";
  writeFile(file, r.reportText);
  const plexa_test::ProcessResult converted =
      plexa_test::runProcess({PLEXAC_REPORT_BIN, "--format", "gcc", file});
  EXPECT_NE(converted.exitCode, 0) << r.reportText;
  EXPECT_NE(converted.out.find("error"), std::string::npos) << converted.out;
}

// Text between single quotes for sh -c.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TEST_F(VisibleFailures, RefusedLoginSaysWhy) {
  struct Case {
    std::string serverText;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "The server refused the login of builder to environment ENVIRONMENT (no reason given)."},
      {"Environment ENVIRONMENT not found",
       "The server refused the login of builder to environment ENVIRONMENT: Environment "
       "ENVIRONMENT not found"},
  };
  for (const Case& c : cases) {
    TestPeer own;
    own.on(kLogin).reply(BodyWriter().byte(0).string(c.serverText));
    const ClientRun r = runClient(own.port(), tmp.path(), {"--compileFolder", dir("proj")});
    EXPECT_EQ(r.result.exitCode, 255) << r.result.out;
    ASSERT_TRUE(r.reportParsed) << r.result.out;
    EXPECT_EQ(r.report.at("NOSOURCE"), (std::vector<MessageCompile>{{-1, 0, 0, c.message}}));
    expectReportFails(r, tmp.path());
  }
}

// The issue's own case: a mistyped environment against the emulator.
TEST_F(VisibleFailures, UnknownEnvironmentOnTheEmulator) {
  compile_e2e::DevServer server(tmp.file("server"));
  const std::string proj = dir("proj");
  writeFile(proj + "/A.prw", "return 1\n");
  const plexa_test::ProcessResult r = plexa_test::runProcess(
      {PLEXAC_BIN, "--server", "127.0.0.1", "--port", std::to_string(server.port()), "--enviroment",
       "NOPE", "--user", "builder", "--password", "secret", "--compileFolder", proj},
      {{"TMPDIR", tmp.path()}}, std::chrono::seconds(120), tmp.path());
  EXPECT_EQ(r.exitCode, 255) << r.out;
  EXPECT_NE(r.out.find("{\"Line\":-1,\"Column\":0,\"Type\":0,\"Message\":\"The server refused the "
                       "login of builder to environment NOPE: Environment NOPE not found\"}"),
            std::string::npos)
      << r.out;
}

TEST_F(VisibleFailures, ListedFilesThatAreNotSelectedAreWarned) {
  const std::string proj = dir("proj");
  dir("proj/folder");
  writeFile(proj + "/A.prw", "return 1\n");
  writeFile(proj + "/notes.txt", "notes");
  writeFile(proj + "/Main.pwr", "return 2\n");
  const std::string list = tmp.file("list.txt");
  writeFile(list, proj + "/A.prw\n" + proj + "/notes.txt\n\n" + proj + "/Main.pwr\r\n" + proj +
                      "/folder\n");

  const ClientRun r = run({"--compileFiles", list});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;  // warnings never fail a run
  EXPECT_EQ(compiledNames(), (std::multiset<std::string>{"A.prw"}));
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  const MessageCompile warning(-1, 0, 1, "Not compiled: not selected by --folderRegex");
  EXPECT_EQ(r.report.size(), 3u) << r.reportText;  // the empty line is no entry
  for (const char* name : {"/notes.txt", "/Main.pwr", "/folder"})
    EXPECT_EQ(
        r.report.count(proj + name) ? r.report.at(proj + name) : std::vector<MessageCompile>{},
        std::vector<MessageCompile>{warning})
        << name;
}

TEST_F(VisibleFailures, ListFileThatCannotBeReadFailsTheRun) {
  const std::string missing = tmp.file("missing-list.txt");
  const std::string folder = dir("a-folder");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "Can't open the list file " + missing + ": No such file or directory"},
      {folder, "Can't open the list file " + folder + ": it is a folder"},
  };
  for (const auto& [list, message] : cases) {
    const ClientRun r = run({"--compileFiles", list});
    EXPECT_EQ(r.result.exitCode, 255) << r.result.out;
    ASSERT_TRUE(r.reportParsed) << r.result.out;
    EXPECT_EQ(r.report.at("NOSOURCE"), (std::vector<MessageCompile>{{-1, 0, 0, message}}));
    expectReportFails(r, tmp.path());
  }
}

TEST_F(VisibleFailures, ConnectionBrokenWhileCompilingNamesTheSource) {
  const std::string proj = dir("proj");
  writeFile(proj + "/Report.prw", "return 1\n");
  peer.on(kCompile).closeConnection();
  const ClientRun r = run({"--compileFolder", proj});
  EXPECT_EQ(r.result.exitCode, 255) << r.result.out;
  // The end of the connection is called by its name.
  EXPECT_EQ(r.beforeReport, "Connection closed by the server\n");
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  EXPECT_EQ(
      r.report.at("NOSOURCE"),
      (std::vector<MessageCompile>{{-1, 0, 0,
                                    "The connection to the server broke while compiling " + proj +
                                        "/Report.prw: Connection closed by the server"}}));
  expectReportFails(r, tmp.path());
}

TEST_F(VisibleFailures, OversizedSourceIsRefusedUnread) {
  const std::string proj = dir("proj");
  writeFile(proj + "/Small.prw", "return 1\n");
  const std::string big = proj + "/Big.prw";
  {
    // Sparse: far above the bound on disk, nothing of it in the file system.
    std::ofstream create(big);
  }
  ASSERT_EQ(::truncate(big.c_str(), 3LL * 1024 * 1024 * 1024), 0);

  const auto started = std::chrono::steady_clock::now();
  const ClientRun r = run({"--compileFolder", proj});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  // Reading 3 GiB for the checksum alone would take far longer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(compiledNames(), (std::multiset<std::string>{"Small.prw"}));
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  EXPECT_EQ(r.report.size(), 1u) << r.reportText;
  ASSERT_EQ(r.report.count(big), 1u);
  EXPECT_EQ(r.report.at(big),
            (std::vector<MessageCompile>{
                {-1, 0, 0,
                 "The file is 3072.0 MiB, more than the 32.0 MiB a compiled file may have; it "
                 "was not read."}}));
}

// A small tmpfs as TMPDIR, filled up before the run. Needs the right to mount.
TEST_F(VisibleFailures, FullTemporaryFolderGivesOneError) {
  const std::string mountPoint = dir("small-tmp");
  const compile_e2e::FullTmpfs full(mountPoint);
  if (!full.mounted()) PLEXA_SKIP_OR_FAIL_IN_CI(full.why());
  ASSERT_TRUE(plexa_test::fileExists(mountPoint + "/filler"));

  const std::string proj = dir("proj");
  for (int i = 0; i < 40; ++i) writeFile(proj + "/S" + std::to_string(i) + ".prw", "return 1\n");
  const ClientRun r = runClient(peer.port(), mountPoint, {"--compileFolder", proj});
  EXPECT_EQ(r.result.exitCode, 255) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  ASSERT_EQ(r.report.size(), 1u) << r.reportText;
  const auto& msgs = r.report.at("NOSOURCE");
  ASSERT_EQ(msgs.size(), 1u) << r.reportText;
  const std::string start = "The file system mounted at " + mountPoint + " takes no more";
  EXPECT_EQ(msgs[0].message.rfind(start, 0), 0u) << msgs[0].message;
  EXPECT_NE(msgs[0].message.find(": No space left on device."), std::string::npos)
      << msgs[0].message;
  EXPECT_TRUE(compiledNames().empty());
  expectReportFails(r, tmp.path());
}

TEST_F(VisibleFailures, ProgressOnATerminalOnly) {
  const std::string proj = dir("proj");
  writeFile(proj + "/A.prw", "return 1\n");
  writeFile(proj + "/B.prw", "return 2\n");
  const std::string summaryStart =
      "2 sources compiled, 0 skipped as unchanged, 0 errors, 0 warnings in ";
  const std::vector<std::string> clientArgs = {
      PLEXAC_BIN,     "--server",        "127.0.0.1", "--port",  std::to_string(peer.port()),
      "--enviroment", "ENVIRONMENT",     "--user",    "builder", "--password",
      "secret",       "--compileFolder", proj};

  // Through pipes: nothing on standard error, unless forced.
  for (const std::string setting : {"", "0", "1"}) {
    const plexa_test::ProcessResult r =
        plexa_test::runProcess(clientArgs, {{"TMPDIR", tmp.path()}, {"PLEXAC_PROGRESS", setting}},
                               std::chrono::seconds(120), tmp.path());
    EXPECT_EQ(r.exitCode, 0) << r.out;
    if (setting == "1") {
      EXPECT_NE(r.err.find("[2/2"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("\r\x1b[K" + summaryStart), std::string::npos) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
    } else {
      EXPECT_EQ(r.err, "") << "PLEXAC_PROGRESS=" << setting;
    }
  }

  // Under a pseudo-terminal: the status line and the summary, unless forced off.
  std::string command;
  for (const auto& a : clientArgs) command += (command.empty() ? "" : " ") + shellQuoted(a);
  for (const std::string setting : {"", "0"}) {
    const plexa_test::ProcessResult r =
        plexa_test::runProcess({"/usr/bin/script", "-qec", command, "/dev/null"},
                               {{"TMPDIR", tmp.path()}, {"PLEXAC_PROGRESS", setting}},
                               std::chrono::seconds(120), tmp.path());
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("\"msgs\""), std::string::npos) << r.out;
    if (setting.empty()) {
      EXPECT_NE(r.out.find("[2/2"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(summaryStart), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find(summaryStart), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("[1/"), std::string::npos) << r.out;
    }
  }
}
