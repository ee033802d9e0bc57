// The servers trusted with the password: the host:port names, the file and
// the variable that list them, the decision for a project's server, and the
// file that --trust-server writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings.h"
#include "test_support.h"
#include "trusted_servers.h"

namespace {

namespace fs = std::filesystem;
using korvo::settings::Setting;
using korvo::settings::TrustedServers;

using Values = std::map<std::string, std::string>;

korvo::settings::EnvironmentLookup lookupIn(const Values& variables) {
  return [variables](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// A reader that knows one file, and counts its calls.
struct FakeFiles {
  std::map<std::string, std::string> files;
  int reads = 0;
  korvo::settings::TextFileReader reader() {
    return [this](const fs::path& file) -> std::optional<std::string> {
      ++reads;
      const auto found = files.find(file.string());
      if (found == files.end()) return std::nullopt;
      return found->second;
    };
  }
};

struct NameCase {
  const char* text;
  std::optional<std::string> host;  // nothing: refused
  unsigned port;
  std::string why = "";  // part of the reason when refused
};

TEST(TrustedServers, ServerNames) {
  const std::vector<NameCase> cases = {
      {"build.example.com:7000", "build.example.com", 7000},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"[::1]:7000", "::1", 7000},
      {"host:007", "host", 7},
      {"host", std::nullopt, 0, "the port is missing"},
      {"host:", std::nullopt, 0, "not a number"},
      {":7000", std::nullopt, 0, "the host is missing"},
      {"host:0", std::nullopt, 0, "not a number from 1 to 65535"},
      {"host:65536", std::nullopt, 0, "not a number from 1 to 65535"},
      {"host:+80", std::nullopt, 0, "not a number"},
      {"host:80x", std::nullopt, 0, "not a number"},
      {"::1:7000", std::nullopt, 0, "in brackets"},
      {"[::1:7000", std::nullopt, 0, "no ']'"},
      {"[::1]7000", std::nullopt, 0, "a ':' and the port"},
      {"[]:7000", std::nullopt, 0, "the host is missing"},
      {"a b:7000", std::nullopt, 0, "blank"},
      {"a,b:7000", std::nullopt, 0, "','"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const auto name = korvo::settings::parseServerName(c.text, &why);
    ASSERT_EQ(name.has_value(), c.host.has_value()) << why;
    if (name) {
      EXPECT_EQ(name->host, *c.host);
      EXPECT_EQ(name->port, c.port);
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      EXPECT_NE(why.find(std::string("\"") + c.text + "\""), std::string::npos) << why;
    }
  }
  EXPECT_EQ(korvo::settings::parseServerName("[::1]:80", nullptr)->text(), "[::1]:80");
  EXPECT_EQ(korvo::settings::parseServerName("Host:080", nullptr)->text(), "Host:80");
}

struct MatchCase {
  const char* name;
  std::string fileText;
  std::string variable;  // PLEXAC_TRUSTED_SERVERS, unset when empty
  std::string host;
  unsigned port;
  bool trusted;
  std::size_t skipped = 0;
};

TEST(TrustedServers, FileAndVariableEntries) {
  const std::vector<MatchCase> cases = {
      {"listed in the file", "build:7000\n", "", "build", 7000, true},
      {"host in another letter case", "Build.Example.COM:7000\n", "", "build.example.com", 7000,
       true},
      {"another port of a listed host", "build:7000\n", "", "build", 7001, false},
      {"a name is not its address", "localhost:7000\n", "", "127.0.0.1", 7000, false},
      {"a longer name is another host", "build:7000\n", "", "build.evil", 7000, false},
      {"comment lines and comments after an entry",
       "# CI servers\n\n  build:7000   # the main one\n#other:7000\n", "", "other", 7000, false},
      {"entry before a comment counts", "build:7000 # main\n", "", "build", 7000, true},
      {"CR LF lines", "a:1\r\nbuild:7000\r\n", "", "build", 7000, true},
      {"a bad line is skipped, the rest counts", "nonsense\nbuild:7000\n", "", "build", 7000, true,
       1},
      {"two entries on one line are not host:port", "a:1 build:7000\n", "", "build", 7000, false,
       1},
      {"IPv6 in brackets", "[::1]:7000\n", "", "::1", 7000, true},
      {"the variable, blanks and commas", "", "a:1, build:7000 c:3", "build", 7000, true},
      {"the variable adds to the file", "a:1\n", "build:7000", "build", 7000, true},
      {"a bad entry of the variable is skipped", "", "bad,build:7000", "build", 7000, true, 1},
      {"nothing listed", "", "", "build", 7000, false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedServers trusted;
    korvo::settings::addTrustedServersText(c.fileText, "/cfg/plexac/trusted-servers", &trusted);
    if (!c.variable.empty()) korvo::settings::addTrustedServersList(c.variable, &trusted);
    korvo::settings::ServerName name;
    name.host = c.host;
    name.port = c.port;
    EXPECT_EQ(korvo::settings::trusts(trusted, name), c.trusted);
    EXPECT_EQ(trusted.skipped.size(), c.skipped);
  }
  TrustedServers trusted;
  korvo::settings::addTrustedServersText("a:1\n\nnonsense\n", "/cfg/x", &trusted);
  ASSERT_EQ(trusted.skipped.size(), 1u);
  EXPECT_EQ(trusted.skipped[0].rfind("/cfg/x line 3: \"nonsense\" is not host:port", 0), 0u)
      << trusted.skipped[0];
}

TEST(TrustedServers, WhereTheFileIs) {
  const std::vector<std::pair<Values, std::string>> cases = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/plexac/trusted-servers"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/plexac/trusted-servers"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/plexac/trusted-servers"},
      // A relative XDG_CONFIG_HOME would depend on the working folder.
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/plexac/trusted-servers"},
      {{{"HOME", "home"}}, ""},
      {{}, ""},
  };
  for (const auto& [variables, file] : cases)
    EXPECT_EQ(korvo::settings::trustedServersFile(lookupIn(variables)).string(), file);
}

struct DecisionCase {
  const char* name;
  std::map<std::string, Setting> values;
  std::string fileText;  // the trusted-servers file; absent when empty
  Values variables;
  std::optional<std::string> refusalStart;  // nothing: the password may go
  bool readsTrust;                          // whether the trusted servers were read at all
};

TEST(TrustedServers, ServerChosenByTheProjectFile) {
  const std::string project = "/work/clone/.plexac";
  const std::string trustFile = "/cfg/plexac/trusted-servers";
  const Values home = {{"XDG_CONFIG_HOME", "/cfg"}};
  const auto with = [&](Values extra) {
    Values v = home;
    for (const auto& [k, value] : extra) v[k] = value;
    return v;
  };
  const std::vector<DecisionCase> cases = {
      {"both from the command line",
       {{"server", {"build", "command line"}}, {"port", {"7000", "command line"}}},
       "",
       home,
       std::nullopt,
       false},
      {"both from the environment",
       {{"server", {"build", "PLEXAC_SERVER"}}, {"port", {"7000", "PLEXAC_PORT"}}},
       "",
       home,
       std::nullopt,
       false},
      {"both from the editor's options",
       {{"server", {"build", "initializationOptions"}},
        {"port", {"7000", "initializationOptions"}}},
       "",
       home,
       std::nullopt,
       false},
      {"server from the project file, not trusted",
       {{"server", {"evil", project}}, {"port", {"7000", project}}},
       "build:7000\n",
       home,
       "The project file " + project +
           " chooses the server evil:7000, which is not among your "
           "trusted servers (" +
           trustFile +
           " or PLEXAC_TRUSTED_SERVERS); the password is not sent there and nothing connects. "
           "If you trust it, run: plexac --trust-server evil:7000",
       true},
      {"port from the project file, server from the command line",
       {{"server", {"build", "command line"}}, {"port", {"9", project}}},
       "build:7000\n",
       home,
       "The project file " + project + " chooses the port of the server build:9,",
       true},
      {"server from the project file, listed in the file",
       {{"server", {"Build", project}}, {"port", {"7000", "PLEXAC_PORT"}}},
       "build:7000\n",
       home,
       std::nullopt,
       true},
      {"server from the project file, listed in the variable",
       {{"server", {"build", project}}, {"port", {"7000", project}}},
       "",
       with({{"PLEXAC_TRUSTED_SERVERS", "build:7000"}}),
       std::nullopt,
       true},
      {"no trusted-servers file can be named",
       {{"server", {"build", project}}, {"port", {"7000", project}}},
       "",
       {},
       "The project file " + project +
           " chooses the server build:7000, which is not among your trusted servers "
           "(PLEXAC_TRUSTED_SERVERS);",
       false},
      {"a skipped line is named in the refusal",
       {{"server", {"build", project}}, {"port", {"7000", project}}},
       "build 7000\n",
       home,
       "The project file " + project + " chooses the server build:7000",
       true},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFiles files;
    if (!c.fileText.empty()) files.files[trustFile] = c.fileText;
    const auto refusal = korvo::settings::untrustedServerProblem(
        c.values, project, lookupIn(c.variables), files.reader());
    ASSERT_EQ(refusal.has_value(), c.refusalStart.has_value()) << refusal.value_or("");
    if (refusal) {
      EXPECT_EQ(refusal->rfind(*c.refusalStart, 0), 0u) << *refusal;
    }
    EXPECT_EQ(files.reads > 0, c.readsTrust);
  }
  FakeFiles files;
  files.files[trustFile] = "build 7000\n";
  const auto refusal = korvo::settings::untrustedServerProblem(
      {{"server", {"build", project}}, {"port", {"7000", project}}}, project, lookupIn(home),
      files.reader());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("(Skipped: " + trustFile + " line 1: \"build 7000\" is not host:port"),
            std::string::npos)
      << *refusal;
}

class TrustServerFile : public ::testing::Test {
 protected:
  plexa_test::TempDir dir;
  std::string config() const { return dir.file("config"); }
  std::string file() const { return config() + "/plexac/trusted-servers"; }
  korvo::settings::EnvironmentLookup lookup() const {
    return lookupIn({{"XDG_CONFIG_HOME", config()}});
  }
};

TEST_F(TrustServerFile, MakesPrivateFolderAndFileAndAddsOnce) {
  EXPECT_EQ(korvo::settings::trustServer("build:07000", lookup()),
            "Added build:7000 to " + file() + ".");
  struct stat info {};
  ASSERT_EQ(::stat((config() + "/plexac").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(plexa_test::readFile(file()), "build:7000\n");

  EXPECT_EQ(korvo::settings::trustServer("BUILD:7000", lookup()),
            "BUILD:7000 is already in " + file() + "; nothing changed.");
  EXPECT_EQ(korvo::settings::trustServer("[::1]:8000", lookup()),
            "Added [::1]:8000 to " + file() + ".");
  EXPECT_EQ(plexa_test::readFile(file()), "build:7000\n[::1]:8000\n");
  // Nothing but the file is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config() + "/plexac"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"trusted-servers"});
}

TEST_F(TrustServerFile, KeepsWhatTheUserWrote) {
  fs::create_directories(config() + "/plexac");
  plexa_test::writeFile(file(), "# mine\nold:1");
  korvo::settings::trustServer("new:2", lookup());
  EXPECT_EQ(plexa_test::readFile(file()), "# mine\nold:1\nnew:2\n");
}

TEST_F(TrustServerFile, Refusals) {
  EXPECT_THROW(korvo::settings::trustServer("build", lookup()), korvo::settings::SettingsError);
  EXPECT_THROW(korvo::settings::trustServer("build:0", lookup()), korvo::settings::SettingsError);
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_THROW(korvo::settings::trustServer("build:1", lookupIn({})), std::runtime_error);
  // The place of the folder is a file.
  plexa_test::writeFile(config(), "");
  EXPECT_THROW(korvo::settings::trustServer("build:1", lookup()), std::runtime_error);
}

TEST(TrustedServersFile, ReadsRegularFilesOnly) {
  plexa_test::TempDir dir;
  EXPECT_EQ(korvo::settings::readTrustedServersFile(dir.file("none")), std::nullopt);
  EXPECT_EQ(korvo::settings::readTrustedServersFile(dir.file("none/deeper")), std::nullopt);
  plexa_test::writeFile(dir.file("list"), "a:1\n");
  EXPECT_EQ(korvo::settings::readTrustedServersFile(dir.file("list")), "a:1\n");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_THROW(korvo::settings::readTrustedServersFile(dir.file("fifo")),
               korvo::settings::SettingsError);
  EXPECT_THROW(korvo::settings::readTrustedServersFile(dir.path()), korvo::settings::SettingsError);
}

}  // namespace
