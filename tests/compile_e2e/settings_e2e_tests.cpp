// plexac takes its connection settings from the command line, the PLEXAC_*
// variables and the project file, in that order: what reaches the server.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <map>
#include <string>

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
  boost::filesystem::create_directories(project + "/src/deeper");
  // The file gives every setting; the environment overrides two, the command line one of those.
  plexa_test::writeFile(project + "/.plexac",
                        "server = 127.0.0.1\nport = " + std::to_string(peer.port()) +
                            "\nenvironment = FILEENV\nuser = fileuser\nbuild = 170117A\n");
  const std::map<std::string, std::string> env = {
      {"TMPDIR", tmp.path()},     {"PLEXAC_ENVIRONMENT", "VARENV"},
      {"PLEXAC_USER", "varuser"}, {"PLEXAC_PASSWORD", "secret"},
      {"PLEXAC_SERVER", ""},      {"PLEXAC_PORT", ""},
      {"PLEXAC_BUILD", ""},       {"PLEXAC_INCLUDE", ""},
      {"PLEXAC_PROGRESS", ""}};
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
