// The order of the settings layers, the password rules and the problems
// reported for unusable settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "lsp_settings.h"
#include "test_support.h"

using nlohmann::json;
using namespace korvo::lsp;

namespace {

EnvironmentLookup lookupIn(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

bool mentions(const ProjectSettings& s, const std::string& text) {
  for (const auto& p : s.problems) {
    if (p.find(text) != std::string::npos) return true;
  }
  return false;
}

class SettingsTest : public ::testing::Test {
 protected:
  plexa_test::TempDir dir;
  std::string project() { return dir.path(); }
  std::string nested() {
    std::filesystem::create_directories(dir.file("src/sub"));
    return dir.file("src/sub");
  }
};

TEST_F(SettingsTest, ClientBeatsEnvironmentBeatsProjectFile) {
  plexa_test::writeFile(
      dir.file(".plexac"),
      "# project defaults\n[plexac]\nserver = file-host\nport = 1111\n"
      "environment = FILEENV\nuser = fileuser\nbuild = 7.00\ninclude = /file/inc\n");
  const auto env = lookupIn({{"PLEXAC_PORT", "2222"},
                             {"PLEXAC_ENVIRONMENT", "ENVENV"},
                             {"PLEXAC_INCLUDE", "/env/inc"},
                             {"PLEXAC_PASSWORD", "secret"}});
  const json options = {{"environment", "CLIENTENV"}, {"user", "clientuser"}};
  // The file is found from a folder below the one that holds it.
  const ProjectSettings s = resolveSettings(options, nested(), env);
  EXPECT_TRUE(s.usable()) << s.problems.front();
  EXPECT_EQ(s.server, "file-host");
  EXPECT_EQ(s.port, "2222");
  EXPECT_EQ(s.environment, "CLIENTENV");
  EXPECT_EQ(s.user, "clientuser");
  EXPECT_EQ(s.build, "7.00");
  EXPECT_EQ(s.include, "/env/inc");
  EXPECT_EQ(s.password, "secret");
}

TEST_F(SettingsTest, DefaultsAndANumericPort) {
  const auto env = lookupIn({{"PLEXAC_PASSWORD", ""}});
  const ProjectSettings s = resolveSettings(
      {{"server", "127.0.0.1"}, {"port", 7890}, {"environment", "DEV"}}, project(), env);
  EXPECT_TRUE(s.usable());
  EXPECT_EQ(s.port, "7890");
  EXPECT_EQ(s.user, "Admin");
  EXPECT_EQ(s.build, "131227A");
  EXPECT_EQ(s.password, "");  // set, and empty
}

TEST_F(SettingsTest, PasswordOnlyFromTheEnvironmentOrPasswordEmpty) {
  const json base = {{"server", "h"}, {"port", "1"}, {"environment", "E"}};
  EXPECT_TRUE(mentions(resolveSettings(base, project(), lookupIn({})), "PLEXAC_PASSWORD"));

  json empty = base;
  empty["passwordEmpty"] = true;
  const ProjectSettings s =
      resolveSettings(empty, project(), lookupIn({{"PLEXAC_PASSWORD", "ignored"}}));
  EXPECT_TRUE(s.usable());
  EXPECT_EQ(s.password, "");

  json given = base;
  given["password"] = "from-client";
  const ProjectSettings refused =
      resolveSettings(given, project(), lookupIn({{"PLEXAC_PASSWORD", "p"}}));
  EXPECT_TRUE(mentions(refused, "initializationOptions.password is refused"));
  EXPECT_EQ(refused.password, "p");
}

TEST_F(SettingsTest, ProjectFileWithAPasswordIsRefused) {
  plexa_test::writeFile(dir.file(".plexac"),
                        "server = h\nport = 1\nenvironment = E\npassword = x\n");
  const ProjectSettings s =
      resolveSettings(nullptr, project(), lookupIn({{"PLEXAC_PASSWORD", "p"}}));
  EXPECT_TRUE(mentions(s, ".plexac:4: a project file never holds a password"));
  EXPECT_EQ(s.password, "p");
}

TEST_F(SettingsTest, MissingAndMistypedValuesAreProblems) {
  const ProjectSettings none =
      resolveSettings(nullptr, project(), lookupIn({{"PLEXAC_PASSWORD", "p"}}));
  EXPECT_EQ(none.problems.size(), 3u);
  EXPECT_TRUE(mentions(none, "No server is set"));
  EXPECT_TRUE(mentions(none, "No port is set"));
  EXPECT_TRUE(mentions(none, "No environment is set"));

  const ProjectSettings typed = resolveSettings(
      {{"server", 12}, {"port", "1"}, {"environment", "E"}, {"passwordEmpty", "yes"}}, project(),
      lookupIn({}));
  EXPECT_TRUE(mentions(typed, "initializationOptions.server must be a string"));
  EXPECT_TRUE(mentions(typed, "passwordEmpty must be true or false"));

  EXPECT_TRUE(
      mentions(resolveSettings(json::array(), project(), lookupIn({})), "must be an object"));
}

TEST_F(SettingsTest, TheLowerLayersCanBeReplaced) {
  LowerLayers fixed = [](const SettingValues& top, const EnvironmentLookup&,
                         const std::string& folder, std::vector<std::string>*) {
    SettingValues v = top;
    v.server = "from-" + folder;
    v.port = "9";
    v.environment = "LIB";
    return v;
  };
  const ProjectSettings s = resolveSettings({{"passwordEmpty", true}}, "/w", lookupIn({}), fixed);
  EXPECT_TRUE(s.usable());
  EXPECT_EQ(s.server, "from-/w");
}

}  // namespace
