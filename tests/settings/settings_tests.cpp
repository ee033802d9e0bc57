// The order in which settings are taken, the search for the project file and
// the project files that are refused, through the pure resolution function.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "settings.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::settings::ResolvedSettings;
using korvo::settings::resolveSettings;
using korvo::settings::SettingsError;

using Values = std::map<std::string, std::string>;

korvo::settings::EnvironmentLookup lookupIn(const Values& variables) {
  return [variables](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// value and source of every setting that has one
std::map<std::string, std::pair<std::string, std::string>> flatten(const ResolvedSettings& r) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& [key, setting] : r.values) out[key] = {setting.value, setting.source};
  return out;
}

class Settings : public ::testing::Test {
 protected:
  std::string project(const std::string& text, const std::string& folder = "") {
    const fs::path dir = fs::path(tmp.path()) / folder;
    fs::create_directories(dir);
    const std::string file = (dir / ".plexac").string();
    plexa_test::writeFile(file, text);
    return file;
  }
  plexa_test::TempDir tmp;
};

TEST_F(Settings, CommandLineThenEnvironmentThenProjectFile) {
  const std::string file = project(
      "server = file-server\nport=1111\nenvironment = FILEENV\nuser = fileuser\n"
      "build = 170117A\ninclude = /file/inc\n");
  const ResolvedSettings r = resolveSettings(
      {{"server", "cli-server"}},
      lookupIn({{"PLEXAC_SERVER", "env-server"}, {"PLEXAC_PORT", "2222"}, {"PLEXAC_USER", ""}}),
      tmp.path());
  EXPECT_EQ(r.projectFile, file);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(flatten(r), (std::map<std::string, P>{
                            {"server", P{"cli-server", "command line"}},
                            {"port", P{"2222", "PLEXAC_PORT"}},
                            // set but empty: as if not set
                            {"user", P{"fileuser", file}},
                            {"environment", P{"FILEENV", file}},
                            {"build", P{"170117A", file}},
                            {"include", P{"/file/inc", file}},
                        }));
}

TEST_F(Settings, AnEmptyValueInTheProjectFileCountsAsNotSet) {
  const std::string file = project("user =\nenvironment=\nserver = s\n");
  const ResolvedSettings r =
      resolveSettings({}, lookupIn({{"PLEXAC_ENVIRONMENT", ""}}), tmp.path());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(flatten(r), (std::map<std::string, P>{{"server", P{"s", file}}}));
}

TEST_F(Settings, NothingAnywhereGivesNothing) {
  const ResolvedSettings r = resolveSettings({}, lookupIn({}), tmp.path());
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(r.projectFile, "");
}

TEST_F(Settings, ProjectFileOfTheNearestFolderUpwards) {
  project("server = outer\n");
  const std::string inner = project("; the inner project\nport = 9\n", "a");
  fs::create_directories(fs::path(tmp.path()) / "a/b/c");
  const ResolvedSettings r = resolveSettings({}, lookupIn({}), fs::path(tmp.path()) / "a/b/c");
  EXPECT_EQ(r.projectFile, inner);
  // Only the nearest file counts; the outer one is not merged in.
  EXPECT_EQ(r.values.count("server"), 0u);
  EXPECT_EQ(r.values.at("port").value, "9");
  EXPECT_EQ(korvo::settings::findProjectFile(fs::path(tmp.path()) / "a/b"), fs::path(inner));
}

TEST_F(Settings, AFolderNamedLikeTheProjectFileIsPassedOver) {
  const std::string outer = project("server = outer\n");
  fs::create_directories(fs::path(tmp.path()) / "x/.plexac");
  EXPECT_EQ(korvo::settings::findProjectFile(fs::path(tmp.path()) / "x"), fs::path(outer));
}

TEST_F(Settings, RefusedProjectFiles) {
  struct Case {
    std::string text;
    std::string messagePart;
  };
  const std::vector<Case> cases = {
      {"server = s\npassword = secret\n", "holds a password, which it must not"},
      {"sever = s\n",
       "unknown key \"sever\"; the keys are server, port, environment, user, build, include."},
      {"[main]\nserver = s\n", "has a section [main]"},
      {"server = a\nserver = b\n", "is not valid, line 2"},
      {"just words\n", "is not valid, line 1"},
  };
  for (const Case& c : cases) {
    const std::string file = project(c.text);
    try {
      // The command line holds every value, yet the file is still refused.
      resolveSettings({{"server", "s"}, {"port", "1"}, {"environment", "E"}}, lookupIn({}),
                      tmp.path());
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const SettingsError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(file), std::string::npos) << what;
      EXPECT_NE(what.find(c.messagePart), std::string::npos) << what;
    }
  }
}

TEST_F(Settings, EnvironmentVariableNames) {
  EXPECT_EQ(korvo::settings::environmentVariable("environment"), "PLEXAC_ENVIRONMENT");
  std::vector<std::string> names;
  for (const auto& key : korvo::settings::settingKeys())
    names.push_back(korvo::settings::environmentVariable(key));
  EXPECT_EQ(names, (std::vector<std::string>{"PLEXAC_SERVER", "PLEXAC_PORT", "PLEXAC_ENVIRONMENT",
                                             "PLEXAC_USER", "PLEXAC_BUILD", "PLEXAC_INCLUDE"}));
}

}  // namespace
