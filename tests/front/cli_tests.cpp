// Runs the real plexac binary: help, version, option errors and the records
// they leave in the log, with TMPDIR pointing at a fresh folder for every run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log_lines.h"
#include "port_values.h"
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
    "Incremental Compile (--compileFolder, --compileFiles):\n"
    "  --incremental                         Send only the files that changed since \n"
    "                                        their last compile into this server, \n"
    "                                        port and environment, as the build \n"
    "                                        record in PLEXAC_CACHE_DIR says and the\n"
    "                                        server confirms. Also \n"
    "                                        PLEXAC_INCREMENTAL=1 or \"incremental = \n"
    "                                        true\" in .plexac.\n"
    "  --explain                             Say on standard error why each file \n"
    "                                        sent is compiled.\n"
    "\n"
    "Build Patch With Master RPO (Only servers paths):\n"
    "  --masterDir arg                       Path to RPO Master\n"
    "\n"
    "Build Patch by file:\n"
    "  --originBuildPatch arg                Path File with name and extension\n"
    "\n"
    "Apply Patch :\n"
    "  --apply arg                           Path file patch to apply\n"
    "\n"
    "Trusted Servers:\n"
    "  --trust-server arg                    Add HOST:PORT to the trusted servers, \n"
    "                                        those that may get the password when a \n"
    "                                        project's .plexac names them, then end.\n"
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
  std::string body;  // output between the banners and the closing lines
  int exitCode;
  std::vector<std::string> logMessages;  // every record of the run, in order
  std::string err = "";                  // standard error
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kQuietLog{"Start DazuRezerez", "End DazuRezerez"};

std::vector<std::string> errorLog(const std::string& text) {
  return {"Start DazuRezerez", "Error with exception", text, "End DazuRezerez"};
}

const std::vector<std::string> kRequired{"--port",       "7",  "--server", "127.0.0.1",
                                         "--enviroment", "ENV"};

std::vector<std::string> withRequired(std::vector<std::string> extra) {
  std::vector<std::string> out = kRequired;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The line on standard error under a missing required option: where else it can come from.
std::string hint(const std::string& option, const std::string& variable, const std::string& key) {
  return "plexac: hint: " + option + " can also come from " + variable + " or from \"" + key +
         " = ...\" in a .plexac file of the project.\n";
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, PrintsExactlyAndLogs) {
  const CliCase& c = GetParam();
  TempDir tmp;
  ProcessResult r = runPlexac(c.args, tmp);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, kBanners + c.body + kClosing);
  EXPECT_EQ(r.err, c.err);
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
        CliCase{"NothingGiven",
                {},
                "the option '--enviroment' is required but missing\n",
                kUsageError,
                kQuietLog,
                hint("--enviroment", "PLEXAC_ENVIRONMENT", "environment")},
        CliCase{"PortMissing",
                {"--server", "s", "--enviroment", "E"},
                "the option '--port' is required but missing\n",
                kUsageError,
                kQuietLog,
                hint("--port", "PLEXAC_PORT", "port")},
        CliCase{"ServerMissing",
                {"--port", "1", "--enviroment", "E"},
                "the option '--server' is required but missing\n",
                kUsageError,
                kQuietLog,
                hint("--server", "PLEXAC_SERVER", "server")},
        CliCase{"EnviromentMissing",
                {"--port", "1", "--server", "s", "--defrag"},
                "the option '--enviroment' is required but missing\n",
                kUsageError,
                kQuietLog,
                hint("--enviroment", "PLEXAC_ENVIRONMENT", "environment")},
        CliCase{"UnknownOption", withRequired({"--bogus"}), "unrecognised option '--bogus'\n",
                kUsageError, errorLog("unrecognised option '--bogus'")},
        CliCase{"UnknownBeforeHelp",
                {"--help", "-x"},
                "unrecognised option '-x'\n",
                kUsageError,
                errorLog("unrecognised option '-x'")},
        CliCase{"NaturalSpelling",
                {"--port", "7", "--server", "s", "--environment", "X"},
                "unrecognised option '--environment'\n",
                kUsageError,
                errorLog("unrecognised option '--environment'")},
        CliCase{"MissingValue",
                {"--server", "s", "--enviroment", "E", "--port"},
                "the required argument for option '--port' is missing\n",
                kUsageError,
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
        CliCase{"UnambiguousPrefixes",
                {"--po=7", "--ser", "127.0.0.1", "--env", "ENV"},
                "",
                0,
                kQuietLog},
        CliCase{"PatchListWithoutDestination", withRequired({"--originBuildPatch", "list.txt"}), "",
                0, kQuietLog},
        CliCase{"MasterWithoutDestination", withRequired({"--masterDir", "/rpo/master"}), "", 0,
                kQuietLog}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

TEST(CommandLineLog, TwoRunsAppendToTheSameFile) {
  TempDir tmp;
  ASSERT_EQ(runPlexac({"--version"}, tmp).exitCode, 0);
  ASSERT_EQ(runPlexac(withRequired({"--nope"}), tmp).exitCode, kUsageError);
  const std::vector<std::string> expected{"Start DazuRezerez",
                                          "End DazuRezerez",
                                          "Start DazuRezerez",
                                          "Error with exception",
                                          "unrecognised option '--nope'",
                                          "End DazuRezerez"};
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
  std::filesystem::create_directories(work);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string projectFile;  // in tmp/work, empty for none
    std::vector<std::string> args;
    std::string body;
    int exitCode;
    std::string err = "";
  };
  const std::vector<Case> cases = {
      {"environment",
       {{"PLEXAC_SERVER", "s"}, {"PLEXAC_PORT", "7"}, {"PLEXAC_ENVIRONMENT", "E"}},
       "",
       {},
       "",
       0},
      {"project file", {}, "server = s\nport = 7\nenvironment = E\n", {}, "", 0},
      {"all three", {{"PLEXAC_PORT", "7"}}, "environment = E\n", {"--server", "s"}, "", 0},
      {"one still missing",
       {{"PLEXAC_PORT", "7"}},
       "server = s\n",
       {},
       "the option '--enviroment' is required but missing\n",
       kUsageError,
       hint("--enviroment", "PLEXAC_ENVIRONMENT", "environment")},
      {"password in the project file",
       {},
       "server = s\npassword = secret\n",
       {"--port", "7", "--enviroment", "E"},
       "The project file " + tmp.file("work/.plexac") +
           " holds a password, which it must not: give the password with PLEXAC_PASSWORD or "
           "--password.\n",
       kUsageError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp.file("work/.plexac"));
    if (!c.projectFile.empty()) plexa_test::writeFile(tmp.file("work/.plexac"), c.projectFile);
    const ProcessResult r = runPlexac(c.args, tmp, c.env, work);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, kBanners + c.body + kClosing);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

// A port is a decimal number from 1 to 65535 wherever it comes from; anything
// else is an option error that names its source, before any connection.
TEST(CommandLineSettings, PortsFromEverySourceAreChecked) {
  TempDir tmp;
  const std::string work = tmp.file("work");
  std::filesystem::create_directories(work);
  const std::string file = work + "/.plexac";
  enum Source { kOption, kVariable, kFile };
  const std::vector<std::string> taken = plexa_test::takenPorts();
  for (const Source source : {kOption, kVariable, kFile}) {
    std::vector<std::string> values;
    for (const std::string& value : plexa_test::refusedPorts()) {
      // An empty value counts as not set; blanks around a value in the
      // project file are not part of it.
      if (value.empty()) continue;
      if (source == kFile && (value.front() == ' ' || value.back() == ' ')) continue;
      values.push_back(value);
    }
    values.insert(values.end(), taken.begin(), taken.end());
    for (const std::string& value : values) {
      SCOPED_TRACE(std::to_string(source) + " \"" + value + "\"");
      std::filesystem::remove(file);
      std::vector<std::string> args = {"--server", "127.0.0.1", "--enviroment", "E"};
      std::map<std::string, std::string> env;
      std::string origin;
      if (source == kOption) {
        args.push_back("--port=" + value);
        origin = "--port";
      } else if (source == kVariable) {
        env["PLEXAC_PORT"] = value;
        origin = "PLEXAC_PORT";
      } else {
        plexa_test::writeFile(file, "port = " + value + "\n");
        origin = file;
      }
      const ProcessResult r = runPlexac(args, tmp, env, work);
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.err, "");
      if (std::find(taken.begin(), taken.end(), value) != taken.end()) {
        EXPECT_EQ(r.out, kBanners + kClosing);
        EXPECT_EQ(r.exitCode, 0);
        continue;
      }
      const std::string text = "Invalid port \"" + value + "\" from " + origin +
                               ": a decimal number from 1 to 65535 is expected.";
      EXPECT_EQ(r.out, kBanners + text + "\n" + kClosing);
      EXPECT_EQ(r.exitCode, kUsageError);
    }
  }
  // The text is in the log as well.
  const std::vector<std::string> log = plexa_test::logMessages(tmp.file(kLogName));
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Invalid port \"0\" from --port: a decimal number from 1 to 65535 is "
                      "expected."),
            log.end());
}

// The variables read at start that are not options are option errors too.
TEST(CommandLineSettings, InvalidTimeoutAndServerFilesAreOptionErrors) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"PLEXAC_TIMEOUT", "soon"}},
       "Invalid PLEXAC_TIMEOUT \"soon\": a whole number of seconds from 1 to 86400 is expected."},
      {{{"PLEXAC_SERVER_FILES", "all"}},
       "Invalid PLEXAC_SERVER_FILES \"all\": \"unrestricted\" or nothing is expected."},
  };
  for (const auto& [env, text] : cases) {
    SCOPED_TRACE(text);
    TempDir tmp;
    const ProcessResult r = runPlexac(kRequired, tmp, env);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, kBanners + text + "\n" + kClosing);
    EXPECT_EQ(r.exitCode, kUsageError);
  }
}

// The sealing of the password takes at most 32767 bytes: a longer password is
// refused in words, before any work, from either source.
TEST(CommandLineSettings, OverlongPasswordIsAnOptionError) {
  const std::string longest(32767, 'p');
  const std::string tooLong(32768, 'p');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string body;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"longest option", withRequired({"--password", longest}), {}, "", 0},
      {"longest variable", kRequired, {{"PLEXAC_PASSWORD", longest}}, "", 0},
      {"option",
       withRequired({"--password", tooLong}),
       {},
       "The password from --password is 32768 bytes long; at most 32767 bytes are taken.\n",
       kUsageError},
      {"variable",
       kRequired,
       {{"PLEXAC_PASSWORD", std::string(65536, 'p')}},
       "The password from PLEXAC_PASSWORD is 65536 bytes long; at most 32767 bytes are taken.\n",
       kUsageError},
      {"variable under passwordEmpty",
       withRequired({"--passwordEmpty"}),
       {{"PLEXAC_PASSWORD", tooLong}},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const ProcessResult r = runPlexac(c.args, tmp, c.env);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, kBanners + c.body + kClosing);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

// What the project file in the working folder makes plexac say: refusals on
// standard output with the usage-error status, warnings on standard error.
TEST(CommandLineSettings, ProjectFileRefusalsAndWarnings) {
  TempDir tmp;
  const std::string work = tmp.file("work");
  std::filesystem::create_directories(work + "/inc");
  const std::string file = work + "/.plexac";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string body;
    std::string err;
    int exitCode;
  };
  const std::string required = "server = s\nport = 7\nenvironment = E\n";
  const std::vector<Case> cases = {
      {"too large", required + "; " + std::string(64 * 1024, 'x') + "\n", 0644,
       "The project file " + file +
           " is larger than 65536 bytes; it holds a few \"key = value\" lines only.\n",
       "", kUsageError},
      {"comment after a value", "server = s # the test server\nport = 7\nenvironment = E\n", 0644,
       "The project file " + file +
           " is not valid, line 1: the value of server holds a '#'; a comment goes on a line of "
           "its own.\n",
       "", kUsageError},
      {"byte-order mark and folders of the file",
       "\xEF\xBB\xBF" + required + "include = inc;gone\n", 0644, "",
       "plexac: warning: The include folder " + work + "/gone (from " + file +
           ") does not exist.\n",
       0},
      {"group can write it", required, 0664, "the option '--enviroment' is required but missing\n",
       "plexac: warning: Ignoring the project file " + file + ": its group can write it.\n" +
           hint("--enviroment", "PLEXAC_ENVIRONMENT", "environment"),
       kUsageError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plexa_test::writeFile(file, c.text);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const ProcessResult r = runPlexac({}, tmp, {{"PLEXAC_TRUSTED_FOLDERS", ""}}, work);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, kBanners + c.body + kClosing);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

}  // namespace
