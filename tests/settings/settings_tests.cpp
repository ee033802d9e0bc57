// The order in which settings are taken, the search for the project file, the
// project files that are refused or ignored, and the checks of single values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "port_values.h"
#include "refused_project_files.h"
#include "settings.h"
#include "settings_layers.h"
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

// Every key, taken from the layers of each case at once.
TEST_F(Settings, LayersOfEveryKey) {
  using plexa_test::Given;
  using plexa_test::Layer;
  using P = std::pair<std::string, std::string>;
  const std::string file = tmp.path() + "/.plexac";
  for (const plexa_test::LayeringCase& c : plexa_test::layeringCases()) {
    SCOPED_TRACE(c.name);
    const plexa_test::LayeredInputs in = plexa_test::layeredInputs(
        c, korvo::settings::settingKeys(), korvo::settings::environmentVariable);
    std::map<std::string, P> expected;
    for (const std::string& key : korvo::settings::settingKeys()) {
      const std::string source = c.wins == Layer::kTop ? "command line"
                                 : c.wins == Layer::kVariable
                                     ? korvo::settings::environmentVariable(key)
                                     : file;
      if (c.wins != Layer::kNone) expected[key] = P{plexa_test::layerValue(key, c.wins), source};
    }
    fs::remove(file);
    if (c.file != Given::kNothing) project(in.fileText);
    const ResolvedSettings r = resolveSettings(in.top, lookupIn(in.variables), tmp.path());
    EXPECT_EQ(r.projectFile, c.file == Given::kNothing ? "" : file);
    EXPECT_EQ(flatten(r), expected);
  }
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
  for (const plexa_test::RefusedProjectFile& c : plexa_test::refusedProjectFiles()) {
    const std::string file = project(c.text);
    try {
      // The command line holds every value, yet the file is still refused.
      resolveSettings({{"server", "s"}, {"port", "1"}, {"environment", "E"}}, lookupIn({}),
                      tmp.path());
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const SettingsError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(file), std::string::npos) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
    }
  }
}

TEST_F(Settings, EnvironmentVariableNames) {
  EXPECT_EQ(korvo::settings::environmentVariable("environment"), "PLEXAC_ENVIRONMENT");
  std::vector<std::string> names;
  for (const auto& key : korvo::settings::settingKeys())
    names.push_back(korvo::settings::environmentVariable(key));
  EXPECT_EQ(names, (std::vector<std::string>{"PLEXAC_SERVER", "PLEXAC_PORT", "PLEXAC_ENVIRONMENT",
                                             "PLEXAC_USER", "PLEXAC_BUILD", "PLEXAC_INCLUDE",
                                             "PLEXAC_INCREMENTAL"}));
}

TEST_F(Settings, AcceptedSyntax) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> values;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBFserver = s\n", {{"server", "s"}}},
      {"line ends of CR LF and no last line end",
       "server = s\r\nport=1",
       {{"server", "s"}, {"port", "1"}}},
      {"comment lines and blanks", "; one\n# two\n\n\t server\t=\ts  \n", {{"server", "s"}}},
      {"'=' in a value", "user = a=b\n", {{"user", "a=b"}}},
      {"empty values",
       "user =\nenvironment=\nserver = s\n",
       {{"user", ""}, {"environment", ""}, {"server", "s"}}},
      {"the largest file",
       "server = s\n" + std::string(korvo::settings::kMaxProjectFileBytes - 11, '\n'),
       {{"server", "s"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project(c.text);
    EXPECT_EQ(korvo::settings::readProjectFile(fs::path(tmp.path()) / ".plexac"), c.values);
  }
}

// Relative include folders of the project file are taken from its folder,
// not from where the run starts; folders that do not exist are warnings.
TEST_F(Settings, IncludeFoldersOfTheProjectFileAreItsOwn) {
  const std::string file = project("include = inc ; /no/such/abs;;../up\n", "p");
  fs::create_directories(fs::path(tmp.path()) / "p/inc");
  fs::create_directories(fs::path(tmp.path()) / "p/src/deep");
  const ResolvedSettings r = resolveSettings({}, lookupIn({}), fs::path(tmp.path()) / "p/src/deep");
  EXPECT_EQ(r.values.at("include").value, tmp.path() + "/p/inc;/no/such/abs;" + tmp.path() + "/up");
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "The include folder /no/such/abs (from " + file + ") does not exist.",
                "The include folder " + tmp.path() + "/up (from " + file + ") does not exist."}));

  // From elsewhere, relative folders start at the start folder.
  plexa_test::writeFile(tmp.path() + "/p/src/deep/plain", "");
  const ResolvedSettings fromCommandLine = resolveSettings(
      {{"include", "../deep;plain;nothing"}}, lookupIn({}), fs::path(tmp.path()) / "p/src/deep");
  EXPECT_EQ(fromCommandLine.values.at("include").value, "../deep;plain;nothing");
  EXPECT_EQ(
      fromCommandLine.warnings,
      (std::vector<std::string>{"The include folder plain (from command line) is not a folder.",
                                "The include folder nothing (from command line) does not exist."}));
}

// A project file that another user may have written, or may still change, is
// not obeyed: it could send the login, password included, to their server.
TEST_F(Settings, ProjectFilesThatOthersCanChangeAreIgnored) {
  struct Case {
    const char* name;
    mode_t fileMode;
    mode_t folderMode;    // of "a", between the start folder a/b and the file
    std::string trusted;  // PLEXAC_TRUSTED_FOLDERS
    std::string reason;   // empty when the file is read
  };
  const std::string top = fs::path(tmp.path()).lexically_normal().string();
  const std::vector<Case> cases = {
      {"own file", 0644, 0755, "", ""},
      {"read-only file", 0400, 0755, "", ""},
      {"group can write it", 0664, 0755, "", "its group can write it"},
      {"others can write it", 0646, 0755, "", "others can write it"},
      {"a folder on the way", 0644, 0777, "", "others can write the folder " + top + "/a"},
      {"group can write a folder on the way", 0644, 0775, "",
       "its group can write the folder " + top + "/a"},
      {"trusted folder", 0666, 0777, "/elsewhere:" + top + "/", ""},
      {"every folder trusted", 0666, 0755, "*", ""},
      {"another folder trusted", 0666, 0755, "/elsewhere:" + top + "/a", "others can write it"},
  };
  const std::string file = project("server = planted\n");
  fs::create_directories(fs::path(tmp.path()) / "a/b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod((tmp.path() + "/a").c_str(), c.folderMode), 0);
    const ResolvedSettings r = resolveSettings(
        {}, lookupIn({{"PLEXAC_TRUSTED_FOLDERS", c.trusted}}), fs::path(tmp.path()) / "a/b");
    if (c.reason.empty()) {
      EXPECT_EQ(r.projectFile, file);
      EXPECT_EQ(r.values.at("server").value, "planted");
      EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    } else {
      EXPECT_EQ(r.projectFile, "");
      EXPECT_TRUE(r.values.empty());
      EXPECT_EQ(r.warnings, std::vector<std::string>{"Ignoring the project file " + file + ": " +
                                                     c.reason + "."});
    }
  }
  ::chmod((tmp.path() + "/a").c_str(), 0755);
}

TEST_F(Settings, ProjectFileOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const std::string file = project("server = planted\n");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  const ResolvedSettings r = resolveSettings({}, lookupIn({}), tmp.path());
  EXPECT_TRUE(r.values.empty());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "Ignoring the project file " + file +
                               ": it belongs to nobody (uid 65534), not to you or root.");
  EXPECT_EQ(korvo::settings::untrustedReason(file, tmp.path(), 65534), std::nullopt);
  // The file is fine for its owner, not for a third user.
  EXPECT_EQ(korvo::settings::untrustedReason(file, tmp.path(), 1000),
            "it belongs to nobody (uid 65534), not to you or root");
}

TEST(SettingChecks, Ports) {
  for (const std::string& good : plexa_test::takenPorts())
    EXPECT_EQ(korvo::settings::portProblem(good, "--port"), std::nullopt) << good;
  for (const std::string& bad : plexa_test::refusedPorts())
    EXPECT_EQ(korvo::settings::portProblem(bad, "PLEXAC_PORT"),
              "Invalid port \"" + bad +
                  "\" from PLEXAC_PORT: a decimal number from 1 to 65535 is expected.")
        << bad;
}

TEST(SettingChecks, PasswordLength) {
  EXPECT_EQ(korvo::settings::passwordProblem(0, "--password"), std::nullopt);
  EXPECT_EQ(korvo::settings::passwordProblem(korvo::settings::kMaxPasswordBytes, "--password"),
            std::nullopt);
  EXPECT_EQ(korvo::settings::passwordProblem(65536, "PLEXAC_PASSWORD"),
            "The password from PLEXAC_PASSWORD is 65536 bytes long; at most 32767 bytes are "
            "taken.");
}

}  // namespace
