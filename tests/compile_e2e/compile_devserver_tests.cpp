// plexac against plexa-devserver: the example project, defragmentation and a
// source that reaches the preprocessor's bounds.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.h"

using compile_e2e::ClientRun;
using compile_e2e::DevServer;
using compile_e2e::runClient;
using korvo::basic::MessageCompile;

namespace {

class DevServerCompile : public ::testing::Test {
 protected:
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  DevServer server{tmp.path()};
};

}  // namespace

TEST_F(DevServerCompile, ExampleProjectReportsItsWarningAndError) {
  const std::string examples = EXAMPLES_DIR;
  const ClientRun r = runClient(server.port(), tmp.path(),
                                {"--compileFolder", examples, "--include", examples + "/include"});
  ASSERT_FALSE(r.result.timedOut);
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;

  EXPECT_EQ(r.report.size(), 2u) << r.reportText;
  ASSERT_EQ(r.report.count(examples + "/src/Customer.prw"), 1u) << r.reportText;
  EXPECT_EQ(r.report.at(examples + "/src/Customer.prw"),
            (std::vector<MessageCompile>{{7, 1, 1, "variable cUnused is declared but not used"}}));

  ASSERT_EQ(r.report.count(examples + "/src/Report.prw"), 1u) << r.reportText;
  const auto& errors = r.report.at(examples + "/src/Report.prw");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].line, 12);
  EXPECT_EQ(errors[0].column, 1);
  EXPECT_EQ(errors[0].type, 0);
  EXPECT_NE(errors[0].message.find("NEXT"), std::string::npos) << errors[0].message;
}

// The server's address may be IPv6: a literal address, and a name whose
// addresses are tried in turn until one takes the connection.
TEST(DevServerCompileIpv6, CompilesOverIpv6Loopback) {
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  DevServer server{tmp.path(), {"--listen", "::1"}};
  const std::string examples = EXAMPLES_DIR;
  const ClientRun r = runClient(server.port(), tmp.path(),
                                {"--compileFolder", examples, "--include", examples + "/include"},
                                "builder", "secret", "::1");
  ASSERT_FALSE(r.result.timedOut);
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  EXPECT_EQ(r.report.count(examples + "/src/Customer.prw"), 1u) << r.reportText;
  EXPECT_EQ(r.report.count(examples + "/src/Report.prw"), 1u) << r.reportText;
}

TEST_F(DevServerCompile, DefragmentationSucceeds) {
  const ClientRun r = runClient(server.port(), tmp.path(), {"--defrag"});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_EQ(r.reportText, "{\"msgs\":[]}");
}

TEST_F(DevServerCompile, WrongPasswordStopsBeforeAnyBuild) {
  const ClientRun r =
      runClient(server.port(), tmp.path(), {"--compileFolder", EXAMPLES_DIR}, "builder", "wrong");
  EXPECT_EQ(r.result.exitCode, 255) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  EXPECT_EQ(r.report.count(std::string(EXAMPLES_DIR) + "/src/Customer.prw"), 0u);
  // The refusal is kept in its fixed form, and said in words after it.
  EXPECT_EQ(r.report.at("NOSOURCE"),
            (std::vector<MessageCompile>{
                {1, 0, 0, "Can't connect to server with this user:builder"},
                {-1, 0, 0,
                 "The server refused the user name or password of builder for environment "
                 "ENVIRONMENT."}}));
}

TEST_F(DevServerCompile, MacroBombFailsAloneAndTheOtherSourceCompiles) {
  const std::string project = tmp.path() + "/project";
  std::filesystem::create_directories(project);
  std::string bomb = "#define A1 1\n";
  for (int n = 2; n <= 30; ++n)
    bomb += "#define A" + std::to_string(n) + " A" + std::to_string(n - 1) + " A" +
            std::to_string(n - 1) + "\n";
  bomb += "Function Bomb()\nx := A30\nReturn\n";
  plexa_test::writeFile(project + "/Bomb.prw", bomb);
  // The unused variable gives a warning, which only the server's compile produces.
  plexa_test::writeFile(project + "/Good.prw", "Function Good()\nLocal nUnused\nReturn\n");

  const ClientRun r = runClient(server.port(), tmp.path(), {"--compileFolder", project});
  ASSERT_FALSE(r.result.timedOut);
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  EXPECT_EQ(r.report.size(), 2u) << r.reportText;
  ASSERT_EQ(r.report.count(project + "/Bomb.prw"), 1u) << r.reportText;
  EXPECT_EQ(r.report.at(project + "/Bomb.prw"),
            (std::vector<MessageCompile>{{32, 1, 0, "Macro expansion larger than 32 MiB: A30"}}));
  ASSERT_EQ(r.report.count(project + "/Good.prw"), 1u) << r.reportText;
  EXPECT_EQ(r.report.at(project + "/Good.prw"),
            (std::vector<MessageCompile>{{2, 1, 1, "variable nUnused is declared but not used"}}));
}
