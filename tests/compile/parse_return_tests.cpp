// Turning the server's compile answers into report messages, and the small
// pure checks of the compile driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile_driver.h"
#include "fake_server.h"
#include "test_support.h"

using korvo::basic::MessageCompile;
using korvo::lib_base::PlexaCompileMultiThread;

namespace {

struct ParseCase {
  const char* name;
  bool success;
  std::string answer;
  std::vector<MessageCompile> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseCompileReturn : public ::testing::TestWithParam<ParseCase> {
 protected:
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
};

}  // namespace

TEST_P(ParseCompileReturn, AddsMessagesUnderTheSourcePath) {
  const ParseCase& c = GetParam();
  plexa_test::FakeServer server;
  PlexaCompileMultiThread driver{server};
  driver.parseCompileReturn("/src/Main.prw", c.success, c.answer);
  EXPECT_EQ(server.getCollector().get("/src/Main.prw"), c.expected);
  EXPECT_EQ(server.getCollector().size(), c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCompileReturn,
    ::testing::Values(
        ParseCase{"SuccessEmpty", true, "", {}},
        ParseCase{"SuccessThreeWarnings",
                  true,
                  "MAIN.PRW(3) variable x is declared but not used\r\nMAIN.PRW(10) line is long\r\n"
                  "no position\r\n",
                  {{3, 1, 1, "variable x is declared but not used"},
                   {10, 1, 1, "line is long"},
                   {-1, 1, 1, "no position"}}},
        ParseCase{"SuccessSkipsEmptyPiecesAndBareLineFeeds",
                  true,
                  "\n\nA(1) a\rB(2) b\n\r",
                  {{1, 1, 1, "a"}, {2, 1, 1, "b"}}},
        ParseCase{"SuccessParenthesisWithoutNumber",
                  true,
                  "A(x) t\r\nA(7)",
                  {{-1, 1, 1, "t"}, {7, 1, 1, "A(7)"}}},
        ParseCase{"FailureEmpty", false, "", {{-1, 1, 0, "Invalid server return."}}},
        ParseCase{"FailureWithPosition",
                  false,
                  "MAIN.PRW(12) ENDIF without IF",
                  {{12, 1, 0, "ENDIF without IF"}}},
        ParseCase{"FailureWithoutParentheses",
                  false,
                  "fatal\nerror\r\nhere",
                  {{-1, 1, 0, "fatalerror\rhere"}}},
        ParseCase{"FailureEndsAfterParenthesis", false, "MAIN.PRW(4)", {{4, 1, 0, "MAIN.PRW(4)"}}},
        ParseCase{"FailureNumberTooLarge", false, "A(4294967296) big", {{-1, 1, 0, "big"}}},
        ParseCase{"FailureCloseBeforeOpen", false, "a) b(5 c", {{5, 1, 0, "b(5 c"}}},
        ParseCase{"BackslashKeptForTheRenderer",
                  false,
                  "A(2) path C:\\x\\y",
                  {{2, 1, 0, "path C:\\x\\y"}}},
        // The character after ")" is skipped whole, however many bytes it has.
        ParseCase{"MultiByteCharacterAfterParenthesis", false, "()\xdd\x9d", {{-1, 1, 0, ""}}},
        ParseCase{"MultiByteSeparatorKeepsTheText",
                  false,
                  "A(3)\xc2\xa0"
                  "b\xc3\xa9",
                  {{3, 1, 0, "b\xc3\xa9"}}},
        ParseCase{"Latin1AnswerBecomesUtf8", false, "A(3) caf\xe9", {{3, 1, 0, "caf\xc3\xa9"}}},
        ParseCase{
            "Latin1WarningBecomesUtf8", true, "A(1) \xe0 faire", {{1, 1, 1, "\xc3\xa0 faire"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseCompileReturnJson, BackslashIsEscapedOnceInTheReport) {
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  plexa_test::FakeServer server;
  PlexaCompileMultiThread driver{server};
  driver.parseCompileReturn("k", false, "A(2) C:\\x");
  EXPECT_EQ(server.getCollectorJson(),
            "{\"msgs\":[{\"Key\":\"k\",\"Value\":[{\"Line\":2,\"Column\":1,\"Type\":0,"
            "\"Message\":\"C:\\\\x\"}]}]}");
}

TEST(CompileDriver, ExtensionTestsIgnoreCaseAndNeedTheWholeExtension) {
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  plexa_test::FakeServer server;
  PlexaCompileMultiThread driver{server};
  for (const char* ext :
       {".prw", ".PRW", ".Prg", ".prx", ".kwh", ".kwl", ".kww", ".ppx", ".ppp", ".mzsq"})
    EXPECT_TRUE(driver.isSourceExtesion(ext)) << ext;
  for (const char* ext : {"", ".pr", ".prwx", "prw", ".bak", ".png", ".4gl"})
    EXPECT_FALSE(driver.isSourceExtesion(ext)) << ext;
  EXPECT_TRUE(driver.is4glSourceExtesion(".4GL"));
  EXPECT_TRUE(driver.is4glSourceExtesion(".per"));
  EXPECT_FALSE(driver.is4glSourceExtesion(".prw"));
}

TEST(CompileDriver, CheckParametersReportsUnderNoSource) {
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  struct Case {
    std::string desk, cipher;
    bool is4gl;
    bool ok;
    std::string message;
  };
  const std::string missing = tmp.file("absent");
  const std::vector<Case> cases = {
      {tmp.path(), "sealed", false, true, ""},
      {tmp.path(), "", true, true, ""},
      {tmp.path(), "", false, false, "Invalid passwordCipher"},
      {missing, "sealed", false, false, missing + " is missing, empty or invalid."},
      {"", "sealed", false, false, " is missing, empty or invalid."},
  };
  for (const Case& c : cases) {
    korvo::compile::EnvironmentInfo env;
    env.deskClientPath = c.desk;
    env.passwordCipher = c.cipher;
    env.is4gl = c.is4gl;
    plexa_test::FakeServer server(env);
    PlexaCompileMultiThread driver(server);
    EXPECT_EQ(driver.checkParameters(), c.ok) << c.desk;
    const auto msgs = server.getCollector().get("NOSOURCE");
    if (c.ok) {
      EXPECT_TRUE(msgs.empty());
    } else {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0], MessageCompile(-1, 0, 0, c.message));
    }
  }
}
