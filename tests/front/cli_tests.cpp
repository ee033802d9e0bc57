// Runs the real plexac binary: help, version, option errors and the records
// they leave in the log, with TMPDIR pointing at a fresh folder for every run.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "log_lines.h"
#include "test_support.h"

namespace {

using plexa_test::ProcessResult;
using plexa_test::TempDir;

const std::string kBanners =
    "Welcome to Trovel PlexaDazuRezerezrC(Beta)...\n"
    "Validating the parameters...\n";
const std::string kClosing = "\nEnd\n";
const std::string kLogName = "PlexaDebugBridgeC_0.log";

// The help text: an empty line before each group caption, each option on a
// line with its description at column 40, long descriptions wrapped at 79
// characters (a wrapped line keeps the blank it was broken at), and one more
// line feed after the last option.
const std::string kHelp =
    "\n"
    "Commum Parameters:\n"
    "  -v [ --version ]                      Version\n"
    "  -h [ --help ]                         Help screen\n"
    "  --port arg                            Port server\n"
    "  --server arg                          Ip server\n"
    "  --build arg (=131227A)                Build version of appserver.\n"
    "  --user arg (=Admin)                   User\n"
    "  --password arg                        Password\n"
    "  --passwordEmpty                       Description\n"
    "  --enviroment arg                      Enviroment Name\n"
    "  --include arg                         includes paths\n"
    "  --destPath arg                        Path to output Patch\n"
    "  --defrag                              Defrag\n"
    "  --testcase arg                        Run test case\n"
    "\n"
    "Compile Folder Parameters:\n"
    "  --compileFolder arg                   Folder where the source code is. All \n"
    "                                        files will be compiled respecting the \n"
    "                                        folder compilation regex parameter. \n"
    "                                        Recursively.\n"
    "  --folderRegex arg (=.*\\.(prw|prx|prg|kww|kwh|qres|png|bmp|res|kwl|mzsq))\n"
    "                                        Regex will validate whether the file \n"
    "                                        should be compiled or not.\n"
    "\n"
    "Compile Text File Parameters:\n"
    "  --compileFiles arg                    Full path to a text file. This file \n"
    "                                        must contain the full path of the \n"
    "                                        source code to be compiled for each \n"
    "                                        line.\n"
    "\n"
    "Build Patch With Master RPO (Only servers paths):\n"
    "  --masterDir arg                       Path to RPO Master\n"
    "\n"
    "Build Patch by file:\n"
    "  --originBuildPatch arg                Path File with name and extension\n"
    "\n"
    "Apply Patch :\n"
    "  --apply arg                           Path file patch to apply\n"
    "\n";

const std::string kVersion = "Version: 0.0.1\n";
// Option errors end the run with the usage-error status.
constexpr int kUsageError = 2;

// The settings that may stand in for options, removed from the inherited
// environment (an empty value removes a variable).
std::map<std::string, std::string> cleanEnvironment(const TempDir& tmp) {
  return {{"TMPDIR", tmp.path()},     {"PLEXAC_SERVER", ""}, {"PLEXAC_PORT", ""},
          {"PLEXAC_ENVIRONMENT", ""}, {"PLEXAC_USER", ""},   {"PLEXAC_BUILD", ""},
          {"PLEXAC_INCLUDE", ""}};
}

ProcessResult runPlexac(const std::vector<std::string>& args, const TempDir& tmp,
                        const std::map<std::string, std::string>& extraEnv = {},
                        const std::string& cwd = "") {
  std::vector<std::string> argv{PLEXAC_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = cleanEnvironment(tmp);
  for (const auto& [name, value] : extraEnv) env[name] = value;
  return plexa_test::runProcess(argv, env, std::chrono::seconds(60),
                                cwd.empty() ? tmp.path() : cwd);
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string body;                      // output between the banners and the closing lines
  int exitCode;
  std::vector<std::string> logMessages;  // every record of the run, in order
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kQuietLog{"Start DazuRezerez", "End DazuRezerez"};

std::vector<std::string> errorLog(const std::string& text) {
  return {"Start DazuRezerez", "Error with exception", text, "End DazuRezerez"};
}

const std::vector<std::string> kRequired{"--port", "7", "--server", "127.0.0.1",
                                         "--enviroment", "ENV"};

std::vector<std::string> withRequired(std::vector<std::string> extra) {
  std::vector<std::string> out = kRequired;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, PrintsExactlyAndLogs) {
  const CliCase& c = GetParam();
  TempDir tmp;
  ProcessResult r = runPlexac(c.args, tmp);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, kBanners + c.body + kClosing);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(plexa_test::logMessages(tmp.file(kLogName)), c.logMessages);
}

INSTANTIATE_TEST_SUITE_P(
    Front, CommandLine,
    ::testing::Values(
        CliCase{"Help", {"--help"}, kHelp, 0, kQuietLog},
        CliCase{"HelpShort", {"-h"}, kHelp, 0, kQuietLog},
        CliCase{"HelpWinsOverVersion", {"--version", "--help"}, kHelp, 0, kQuietLog},
        CliCase{"HelpWithRequired", withRequired({"--help"}), kHelp, 0, kQuietLog},
        CliCase{"Version", {"--version"}, kVersion, 0, kQuietLog},
        CliCase{"VersionShort", {"-v"}, kVersion, 0, kQuietLog},
        CliCase{"VersionByPrefix", {"--vers"}, kVersion, 0, kQuietLog},
        CliCase{"NothingGiven", {}, "the option '--enviroment' is required but missing\n", kUsageError,
                kQuietLog},
        CliCase{"PortMissing", {"--server", "s", "--enviroment", "E"},
                "the option '--port' is required but missing\n", kUsageError, kQuietLog},
        CliCase{"ServerMissing", {"--port", "1", "--enviroment", "E"},
                "the option '--server' is required but missing\n", kUsageError, kQuietLog},
        CliCase{"EnviromentMissing", {"--port", "1", "--server", "s", "--defrag"},
                "the option '--enviroment' is required but missing\n", kUsageError, kQuietLog},
        CliCase{"UnknownOption", withRequired({"--bogus"}), "unrecognised option '--bogus'\n", kUsageError,
                errorLog("unrecognised option '--bogus'")},
        CliCase{"UnknownBeforeHelp", {"--help", "-x"}, "unrecognised option '-x'\n", kUsageError,
                errorLog("unrecognised option '-x'")},
        CliCase{"NaturalSpelling", {"--port", "7", "--server", "s", "--environment", "X"},
                "unrecognised option '--environment'\n", kUsageError,
                errorLog("unrecognised option '--environment'")},
        CliCase{"MissingValue", {"--server", "s", "--enviroment", "E", "--port"},
                "the required argument for option '--port' is missing\n", kUsageError,
                errorLog("the required argument for option '--port' is missing")},
        CliCase{"RepeatedOption", withRequired({"--port", "8"}),
                "option '--port' cannot be specified more than once\n", kUsageError,
                errorLog("option '--port' cannot be specified more than once")},
        CliCase{"ValueOnSwitch", withRequired({"--defrag=yes"}),
                "option '--defrag' does not take any arguments\n", kUsageError,
                errorLog("option '--defrag' does not take any arguments")},
        CliCase{"AmbiguousPrefix", withRequired({"--comp", "x"}),
                "option '--comp' is ambiguous and matches '--compileFiles', and "
                "'--compileFolder'\n",
                kUsageError,
                errorLog("option '--comp' is ambiguous and matches '--compileFiles', and "
                         "'--compileFolder'")},
        CliCase{"NoTask", kRequired, "", 0, kQuietLog},
        CliCase{"UnambiguousPrefixes", {"--po=7", "--ser", "127.0.0.1", "--env", "ENV"}, "", 0,
                kQuietLog},
        CliCase{"PatchListWithoutDestination", withRequired({"--originBuildPatch", "list.txt"}),
                "", 0, kQuietLog},
        CliCase{"MasterWithoutDestination", withRequired({"--masterDir", "/rpo/master"}), "", 0,
                kQuietLog}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

TEST(CommandLineLog, TwoRunsAppendToTheSameFile) {
  TempDir tmp;
  ASSERT_EQ(runPlexac({"--version"}, tmp).exitCode, 0);
  ASSERT_EQ(runPlexac(withRequired({"--nope"}), tmp).exitCode, kUsageError);
  const std::vector<std::string> expected{"Start DazuRezerez",    "End DazuRezerez",
                                          "Start DazuRezerez",    "Error with exception",
                                          "unrecognised option '--nope'", "End DazuRezerez"};
  EXPECT_EQ(plexa_test::logMessages(tmp.file(kLogName)), expected);
  for (const auto& line : plexa_test::readLogLines(tmp.file(kLogName)))
    EXPECT_TRUE(line.wellFormed) << line.message;
}

TEST(CommandLineLog, TemporaryDirectoryThatIsAFileStopsTheRun) {
  TempDir tmp;
  const std::string notADirectory = tmp.file("plain-file");
  plexa_test::writeFile(notADirectory, "keep me");
  ProcessResult r = plexa_test::runProcess({PLEXAC_BIN, "--help"}, {{"TMPDIR", notADirectory}},
                                           std::chrono::seconds(60), tmp.path());
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  const std::string message = "Cannot start the log in the temporary directory: ";
  ASSERT_EQ(r.out.compare(0, kBanners.size() + message.size(), kBanners + message), 0) << r.out;
  // The run stopped before the options: no help text, no closing lines.
  EXPECT_EQ(r.out.find("Commum Parameters"), std::string::npos);
  EXPECT_EQ(r.out.find("\nEnd\n"), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n', kBanners.size()), r.out.size() - 1) << "one message line";
  EXPECT_EQ(plexa_test::readFile(notADirectory), "keep me");
}

// The required options count a value from the environment or the project
// file as well; a project file with a password stops the run before any task.
TEST(CommandLineSettings, RequiredOptionsFromOutsideTheCommandLine) {
  TempDir tmp;
  const std::string work = tmp.file("work/deeper");
  boost::filesystem::create_directories(work);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string projectFile;  // in tmp/work, empty for none
    std::vector<std::string> args;
    std::string body;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"environment", {{"PLEXAC_SERVER", "s"}, {"PLEXAC_PORT", "7"}, {"PLEXAC_ENVIRONMENT", "E"}},
       "", {}, "", 0},
      {"project file", {}, "server = s\nport = 7\nenvironment = E\n", {}, "", 0},
      {"all three", {{"PLEXAC_PORT", "7"}}, "environment = E\n", {"--server", "s"}, "", 0},
      {"one still missing", {{"PLEXAC_PORT", "7"}}, "server = s\n", {},
       "the option '--enviroment' is required but missing\n", kUsageError},
      {"password in the project file", {}, "server = s\npassword = secret\n",
       {"--port", "7", "--enviroment", "E"},
       "The project file " + tmp.file("work/.plexac") +
           " holds a password, which it must not: give the password with PLEXAC_PASSWORD or "
           "--password.\n",
       kUsageError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove(tmp.file("work/.plexac"));
    if (!c.projectFile.empty()) plexa_test::writeFile(tmp.file("work/.plexac"), c.projectFile);
    const ProcessResult r = runPlexac(c.args, tmp, c.env, work);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, kBanners + c.body + kClosing);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

}  // namespace
