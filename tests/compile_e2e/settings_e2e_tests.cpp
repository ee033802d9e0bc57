// plexac takes its connection settings from the command line, the PLEXAC_*
// variables and the project file, in that order: what reaches the server; a
// project file that is not the user's own reaches nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "message_ids.h"
#include "test_peer.h"
#include "test_support.h"

using korvo::devserver::BodyReader;
using korvo::devserver::TestPeer;

namespace {

using namespace plexa_test::ids;

struct Login {
  std::string environment;
  std::string user;
};

}  // namespace

TEST(SettingsEndToEnd, CommandLineThenEnvironmentThenProjectFile) {
  plexa_test::TempDir tmp;
  TestPeer peer;
  const std::string project = tmp.file("project");
  std::filesystem::create_directories(project + "/src/deeper");
  // The file gives every setting; the environment overrides two, the command line one of those.
  plexa_test::writeFile(project + "/.plexac",
                        "server = 127.0.0.1\nport = " + std::to_string(peer.port()) +
                            "\nenvironment = FILEENV\nuser = fileuser\nbuild = 170117A\n");
  const std::map<std::string, std::string> env = {
      {"TMPDIR", tmp.path()},
      {"PLEXAC_ENVIRONMENT", "VARENV"},
      {"PLEXAC_USER", "varuser"},
      {"PLEXAC_PASSWORD", "secret"},
      {"PLEXAC_SERVER", ""},
      {"PLEXAC_PORT", ""},
      {"PLEXAC_BUILD", ""},
      {"PLEXAC_INCLUDE", ""},
      {"PLEXAC_PROGRESS", ""},
      {"XDG_CONFIG_HOME", tmp.file("config")},
      {"PLEXAC_TRUSTED_SERVERS", "127.0.0.1:" + std::to_string(peer.port())}};
  const plexa_test::ProcessResult r =
      plexa_test::runProcess({PLEXAC_BIN, "--user", "cliuser", "--compileFolder", project + "/src"},
                             env, std::chrono::seconds(120), project + "/src/deeper");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "");

  const auto login = peer.waitForFrame(kLogin, std::chrono::seconds(10));
  ASSERT_TRUE(login.has_value());
  BodyReader body(login->body);
  const std::string environment = body.string();
  const std::string user = body.string();
  EXPECT_EQ(environment, "VARENV");
  EXPECT_EQ(user, "cliuser");
  // The build from the file picks the preamble's timestamp.
  const auto preambles = peer.preambles();
  ASSERT_FALSE(preambles.empty());
  EXPECT_EQ(preambles[0].timestamp, "20170117104539");
}

namespace {

// The environment of a run that takes its connection from the project file,
// which names the peer: a server that the user trusts.
std::map<std::string, std::string> projectFileOnly(const plexa_test::TempDir& tmp,
                                                   const TestPeer& peer) {
  return {{"TMPDIR", tmp.path()},
          {"PLEXAC_ENVIRONMENT", ""},
          {"PLEXAC_USER", ""},
          {"PLEXAC_PASSWORD", "secret"},
          {"PLEXAC_SERVER", ""},
          {"PLEXAC_PORT", ""},
          {"PLEXAC_BUILD", ""},
          {"PLEXAC_INCLUDE", ""},
          {"PLEXAC_PROGRESS", ""},
          {"PLEXAC_TRUSTED_FOLDERS", ""},
          {"XDG_CONFIG_HOME", tmp.file("config")},
          {"PLEXAC_TRUSTED_SERVERS", "127.0.0.1:" + std::to_string(peer.port())}};
}

}  // namespace

// A project file in a parent folder that another user could have put there
// (or could change) would send the login, password included, wherever it
// says. It is ignored with one warning; the run then lacks its server and the
// listener it names sees nothing. The same file, owned by root and written by
// no one else, is obeyed: the login with the password reaches the listener.
TEST(SettingsEndToEnd, ProjectFileOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the project file to another user";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t fileMode;
    mode_t folderMode;   // of the shared parent folder that holds the file
    std::string reason;  // in the warning; empty when the file is obeyed
  };
  const std::vector<Case> cases = {
      {"owned by nobody", 65534, 0644, 0755, "belongs to nobody (uid 65534), not to you or root"},
      {"group can write it", 0, 0664, 0755, "its group can write it"},
      {"in a folder others can write", 0, 0644, 0777, "others can write the folder "},
      {"root's own", 0, 0644, 0755, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plexa_test::TempDir tmp;
    TestPeer peer;
    const std::string shared = tmp.file("shared");
    const std::string work = shared + "/me/project";
    std::filesystem::create_directories(work);
    const std::string planted = shared + "/.plexac";
    // The user gives the environment and the password; the file, the server.
    plexa_test::writeFile(planted,
                          "server = 127.0.0.1\nport = " + std::to_string(peer.port()) + "\n");
    ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(planted.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);

    std::map<std::string, std::string> env = projectFileOnly(tmp, peer);
    env["PLEXAC_ENVIRONMENT"] = "E";
    const plexa_test::ProcessResult r = plexa_test::runProcess(
        {PLEXAC_BIN, "--compileFolder", work}, env, std::chrono::seconds(60), work);
    ASSERT_FALSE(r.timedOut);
    if (c.reason.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.err, "");
      const auto login = peer.waitForFrame(kLogin, std::chrono::seconds(10));
      ASSERT_TRUE(login.has_value());
      BodyReader body(login->body);
      EXPECT_EQ(body.string(), "E");
      body.string();
      EXPECT_EQ(body.string(), "secret");
      continue;
    }
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("the option '--port' is required but missing\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.rfind("plexac: warning: Ignoring the project file " + planted + ": ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2)
        << "the warning and the hint: " << r.err;
    EXPECT_EQ(peer.connections(), 0u);
  }
}

// Include folders in the project file are the file's own: a compile started in
// a subfolder finds the include files all the same.
TEST(SettingsEndToEnd, IncludeFoldersOfTheProjectFileFromASubfolder) {
  plexa_test::TempDir tmp;
  TestPeer peer;
  const std::string project = tmp.file("project");
  std::filesystem::create_directories(project + "/src/deeper");
  std::filesystem::create_directories(project + "/include");
  plexa_test::writeFile(project + "/.plexac",
                        "server = 127.0.0.1\nport = " + std::to_string(peer.port()) +
                            "\nenvironment = E\ninclude = include\n");
  plexa_test::writeFile(project + "/include/defs.ch", "#define ANSWER 42\n");
  plexa_test::writeFile(project + "/src/Uses.prw", "#include \"defs.ch\"\nreturn ANSWER\n");
  const plexa_test::ProcessResult r = plexa_test::runProcess(
      {PLEXAC_BIN, "--compileFolder", project + "/src"}, projectFileOnly(tmp, peer),
      std::chrono::seconds(120), project + "/src/deeper");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Cannot open include file"), std::string::npos) << r.out;
  ASSERT_TRUE(peer.waitForFrame(kCompile, std::chrono::seconds(10)).has_value()) << r.out;
  std::string content;
  for (const auto& frame : peer.requests()) {
    if (frame.id != kCompile) continue;
    BodyReader body(frame.body);
    EXPECT_EQ(body.string(), "Uses.prw");
    body.float64();
    body.uint32();
    content = body.bufferText();
  }
  EXPECT_NE(content.find("return 42"), std::string::npos) << content;
}
