// The order of the settings layers, the password rules and the problems
// reported for unusable settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "lsp_settings.h"
#include "port_values.h"
#include "refused_project_files.h"
#include "settings.h"
#include "settings_layers.h"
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
      "# project defaults\nserver = file-host\nport = 1111\n"
      "environment = FILEENV\nuser = fileuser\nbuild = 7.00\ninclude = /file/inc\n");
  const auto env = lookupIn({{"PLEXAC_PORT", "2222"},
                             {"PLEXAC_ENVIRONMENT", "ENVENV"},
                             {"PLEXAC_INCLUDE", "/env/inc"},
                             {"PLEXAC_PASSWORD", "secret"},
                             {"PLEXAC_TRUSTED_SERVERS", "file-host:2222"}});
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
  EXPECT_EQ(s.sources, (std::map<std::string, std::string>{{"server", dir.file(".plexac")},
                                                           {"port", "PLEXAC_PORT"},
                                                           {"environment", "initializationOptions"},
                                                           {"user", "initializationOptions"},
                                                           {"build", dir.file(".plexac")},
                                                           {"include", "PLEXAC_INCLUDE"}}));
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

// The project file is read as plexac reads it: what plexac refuses, the
// language server refuses too, and says why, even when the client and the
// environment give every value.
TEST_F(SettingsTest, RefusedProjectFilesAreProblems) {
  const json everything = {{"server", "h"}, {"port", "1"}, {"environment", "E"}};
  for (const plexa_test::RefusedProjectFile& c : plexa_test::refusedProjectFiles()) {
    SCOPED_TRACE(c.text.substr(0, 40));
    plexa_test::writeFile(dir.file(".plexac"), c.text);
    const ProjectSettings s =
        resolveSettings(everything, nested(), lookupIn({{"PLEXAC_PASSWORD", "p"}}));
    EXPECT_FALSE(s.usable());
    ASSERT_EQ(s.problems.size(), 1u) << s.problems.front();
    EXPECT_NE(s.problems[0].find(dir.file(".plexac")), std::string::npos) << s.problems[0];
    EXPECT_NE(s.problems[0].find(c.why), std::string::npos) << s.problems[0];
    EXPECT_EQ(s.password, "p");
  }
}

// Every key, taken from the layers of each case at once, as plexac takes it;
// what is not set is a problem, or the default of user and build.
TEST_F(SettingsTest, LayersOfEveryKey) {
  using plexa_test::Given;
  using plexa_test::Layer;
  const std::map<std::string, std::string ProjectSettings::*> fields = {
      {"server", &ProjectSettings::server},
      {"port", &ProjectSettings::port},
      {"environment", &ProjectSettings::environment},
      {"user", &ProjectSettings::user},
      {"build", &ProjectSettings::build},
      {"include", &ProjectSettings::include}};
  const std::map<std::string, std::string> defaults = {{"user", "Admin"}, {"build", "131227A"}};
  std::vector<std::string> keys;
  for (const auto& field : fields) keys.push_back(field.first);
  const std::string file = dir.file(".plexac");
  for (const plexa_test::LayeringCase& c : plexa_test::layeringCases()) {
    SCOPED_TRACE(c.name);
    plexa_test::LayeredInputs in =
        plexa_test::layeredInputs(c, keys, korvo::settings::environmentVariable);
    in.variables["PLEXAC_PASSWORD"] = "p";
    // The user trusts the server of the file, so that the password may go there.
    in.variables["PLEXAC_TRUSTED_SERVERS"] = plexa_test::layerValue("server", Layer::kFile) + ":" +
                                             plexa_test::layerValue("port", Layer::kFile);
    std::map<std::string, std::string> sources;
    for (const std::string& key : keys) {
      if (c.wins != Layer::kNone)
        sources[key] = c.wins == Layer::kTop        ? "initializationOptions"
                       : c.wins == Layer::kVariable ? korvo::settings::environmentVariable(key)
                                                    : file;
    }
    std::filesystem::remove(file);
    if (c.file != Given::kNothing) plexa_test::writeFile(file, in.fileText);
    const ProjectSettings s = resolveSettings(json(in.top), nested(), lookupIn(in.variables));
    for (const auto& [key, field] : fields) {
      SCOPED_TRACE(key);
      if (c.wins != Layer::kNone) {
        EXPECT_EQ(s.*field, plexa_test::layerValue(key, c.wins));
      } else if (defaults.count(key)) {
        EXPECT_EQ(s.*field, defaults.at(key));
      } else {
        EXPECT_EQ(s.*field, "");
        if (key != "include") {
          EXPECT_TRUE(mentions(s, "No " + key + " is set"));
        }
      }
    }
    EXPECT_EQ(s.sources, sources);
    if (c.wins != Layer::kNone) {
      EXPECT_TRUE(s.usable()) << s.problems.front();
    }
  }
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

// The include folders as the string plexac takes, or as a JSON array of
// folders, joined with the separator; what cannot be passed on is a problem.
TEST_F(SettingsTest, IncludeIsAStringOrAnArrayOfFolders) {
  struct Case {
    json include;
    std::string list;     // the include text, when usable
    std::string problem;  // else the problem said
  };
  const std::vector<Case> cases = {
      {"/inc/a;/inc/b", "/inc/a;/inc/b", ""},
      {json::array({"/inc/a", "/inc/b"}), "/inc/a;/inc/b", ""},
      {json::array({"/inc/a", "", "/inc/c"}), "/inc/a;/inc/c", ""},
      {json::array(), "", ""},
      {json::array({"/inc/a", 3}), "", "initializationOptions.include[1] must be a string."},
      {json::array({"/inc/a;b"}), "", "initializationOptions.include[0] holds a ';'"},
      {json{{"folder", "/inc"}}, "", "include must be a string or an array of strings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include.dump());
    json options = {{"server", "h"}, {"port", "1"}, {"environment", "E"}, {"passwordEmpty", true}};
    options["include"] = c.include;
    const ProjectSettings s = resolveSettings(options, project(), lookupIn({}));
    if (c.problem.empty()) {
      EXPECT_TRUE(s.usable()) << s.problems.front();
      EXPECT_EQ(s.include, c.list);
    } else {
      EXPECT_TRUE(mentions(s, c.problem)) << (s.problems.empty() ? "" : s.problems.front());
    }
  }
}

// Relative include folders of the client are folders of the workspace folder
// the server was started for, whatever its working directory; those of
// PLEXAC_INCLUDE are taken as plexac takes them.
TEST_F(SettingsTest, RelativeClientIncludeFoldersAreInTheWorkspaceFolder) {
  const std::string w = nested();
  const std::string src = dir.file("src");
  struct Case {
    json include;
    std::string list;
  };
  const std::vector<Case> cases = {
      {"inc", w + "/inc"},
      {json::array({"inc", "../shared/inc/", "/abs/inc"}),
       w + "/inc;" + src + "/shared/inc;/abs/inc"},
      {"./inc; deep/../x ;;/abs", w + "/inc;" + w + "/x;/abs"},
      {json::array({"."}), w},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include.dump());
    json options = {{"server", "h"}, {"port", "1"}, {"environment", "E"}, {"passwordEmpty", true}};
    options["include"] = c.include;
    const ProjectSettings s = resolveSettings(options, w, lookupIn({{"PLEXAC_INCLUDE", "env"}}));
    EXPECT_TRUE(s.usable()) << s.problems.front();
    EXPECT_EQ(s.include, c.list);
  }
  const ProjectSettings fromVariable = resolveSettings(
      {{"server", "h"}, {"port", "1"}, {"environment", "E"}, {"passwordEmpty", true}}, w,
      lookupIn({{"PLEXAC_INCLUDE", "env"}}));
  EXPECT_EQ(fromVariable.include, "env");
}

// Each problem names the setting that mends it, once, for a client that offers
// to open it; a usable resolution names none.
TEST_F(SettingsTest, ProblemsNameTheSettingsThatMendThem) {
  struct Case {
    json options;
    std::map<std::string, std::string> variables;
    std::vector<std::string> fixes;
  };
  const json usable = {
      {"server", "h"}, {"port", "1"}, {"environment", "E"}, {"passwordEmpty", true}};
  const auto with = [&](const json& patch) {
    json o = usable;
    o.merge_patch(patch);
    return o;
  };
  const std::vector<Case> cases = {
      {usable, {}, {}},
      {nullptr, {{"PLEXAC_PASSWORD", "p"}}, {"server", "port", "environment"}},
      {nullptr, {}, {"server", "port", "environment", "password"}},
      {with({{"passwordEmpty", nullptr}}), {}, {"password"}},
      {with({{"passwordEmpty", "yes"}}), {}, {"password"}},
      {with({{"password", "secret"}}), {}, {"password"}},
      {with({{"port", "99999"}}), {}, {"port"}},
      {with({{"server", 12}}), {}, {"server"}},
      {with({{"user", false}, {"include", json::array({1})}}), {}, {"user", "include"}},
      {with({{"passwordEmpty", nullptr}}),
       {{"PLEXAC_PASSWORD", std::string(40000, 'x')}},
       {"password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump().substr(0, 200));
    const ProjectSettings s = resolveSettings(c.options, project(), lookupIn(c.variables));
    EXPECT_EQ(s.fixes, c.fixes);
    EXPECT_EQ(s.usable(), c.fixes.empty());
    EXPECT_FALSE(s.untrustedServer);
  }
}

TEST_F(SettingsTest, TheProjectFileIsSoughtFromTheWorkspaceFolder) {
  std::filesystem::create_directories(dir.file("a/src"));
  std::filesystem::create_directories(dir.file("b"));
  plexa_test::writeFile(dir.file("a/.plexac"), "server = inner\nport = 9\nenvironment = LIB\n");
  plexa_test::writeFile(dir.file("b/.plexac"), "server = other\n");
  const ProjectSettings s =
      resolveSettings({{"passwordEmpty", true}}, dir.file("a/src"), lookupIn({}));
  EXPECT_TRUE(s.usable()) << s.problems.front();
  EXPECT_EQ(s.server, "inner");
  EXPECT_EQ(s.workspaceFolder, dir.file("a/src"));
  EXPECT_EQ(s.sources.at("server"), dir.file("a/.plexac"));
}

// A password goes to a server that the project file chose only when the user
// trusts it; the client's or the environment's choice needs no trust, nor
// does a login without a password.
TEST_F(SettingsTest, ProjectServerNeedsTrustForThePassword) {
  plexa_test::writeFile(dir.file(".plexac"), "server = planted\nport = 7000\nenvironment = E\n");
  const std::string refusal =
      "The project file " + dir.file(".plexac") +
      " chooses the server planted:7000, which is not among your trusted "
      "servers (/cfg/plexac/trusted-servers or PLEXAC_TRUSTED_SERVERS); the "
      "password is not sent there and nothing connects. If you trust it, "
      "run: plexac --trust-server planted:7000";
  struct Case {
    const char* name;
    json options;
    std::map<std::string, std::string> env;
    std::string trustFile;  // the text of /cfg/plexac/trusted-servers; none when empty
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"not trusted", json::object(), {}, "", {refusal}},
      {"trusted by the file", json::object(), {}, "planted:7000\n", {}},
      {"trusted by the variable",
       json::object(),
       {{"PLEXAC_TRUSTED_SERVERS", "planted:7000"}},
       "",
       {}},
      {"the client names the server", {{"server", "mine"}, {"port", 7000}}, {}, "", {}},
      {"the environment names the server",
       json::object(),
       {{"PLEXAC_SERVER", "mine"}, {"PLEXAC_PORT", "1"}},
       "",
       {}},
      {"passwordEmpty", {{"passwordEmpty", true}}, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["PLEXAC_PASSWORD"] = "p";
    env["XDG_CONFIG_HOME"] = "/cfg";
    const TrustedServersReader reader =
        [&](const std::filesystem::path& file) -> std::optional<std::string> {
      EXPECT_EQ(file, "/cfg/plexac/trusted-servers");
      if (c.trustFile.empty()) return std::nullopt;
      return c.trustFile;
    };
    const ProjectSettings s = resolveSettings(c.options, nested(), lookupIn(env), reader);
    EXPECT_EQ(s.problems, c.problems);
    // The refusal is typed, so that a client can offer the command that trusts the server.
    const bool refused =
        !c.problems.empty() &&
        c.problems.front().find("not among your trusted servers") != std::string::npos;
    EXPECT_EQ(s.untrustedServer, refused);
    EXPECT_EQ(std::count(s.fixes.begin(), s.fixes.end(), "trust"), refused ? 1 : 0);
  }
}

// A port is checked from every layer, and the problem names the layer.
TEST_F(SettingsTest, PortsAreCheckedFromEveryLayer) {
  plexa_test::writeFile(dir.file(".plexac"), "port = 0\n");
  const json base = {{"server", "h"}, {"environment", "E"}};
  struct Case {
    json options;
    std::map<std::string, std::string> env;
    std::string problem;  // empty when the settings are usable
  };
  std::vector<Case> cases = {
      {{{"port", 99999}}, {}, "Invalid port \"99999\" from initializationOptions.port"},
      {{{"port", -1}}, {}, "Invalid port \"-1\" from initializationOptions.port"},
      {{{"port", "7890"}}, {}, ""},
      {{{"port", 7890}}, {}, ""},
      {json::object(), {}, "Invalid port \"0\" from " + dir.file(".plexac")},
  };
  // PLEXAC_PORT is checked as plexac checks it; set but empty, it is not set.
  for (const std::string& value : plexa_test::refusedPorts()) {
    if (!value.empty())
      cases.push_back({json::object(),
                       {{"PLEXAC_PORT", value}},
                       "Invalid port \"" + value + "\" from PLEXAC_PORT"});
  }
  for (const std::string& value : plexa_test::takenPorts())
    cases.push_back({json::object(), {{"PLEXAC_PORT", value}}, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump() + " PLEXAC_PORT=\"" +
                 (c.env.count("PLEXAC_PORT") ? c.env.at("PLEXAC_PORT") : "") + "\"");
    json options = base;
    options.update(c.options);
    std::map<std::string, std::string> env = c.env;
    env["PLEXAC_PASSWORD"] = "p";
    const ProjectSettings s = resolveSettings(options, nested(), lookupIn(env));
    if (c.problem.empty()) {
      EXPECT_TRUE(s.usable()) << s.problems.front();
    } else {
      ASSERT_EQ(s.problems.size(), 1u);
      EXPECT_EQ(s.problems[0], c.problem + ": a decimal number from 1 to 65535 is expected.");
    }
  }
}

TEST_F(SettingsTest, OverlongPasswordIsAProblem) {
  const json options = {{"server", "h"}, {"port", "1"}, {"environment", "E"}};
  EXPECT_TRUE(
      resolveSettings(options, project(), lookupIn({{"PLEXAC_PASSWORD", std::string(32767, 'p')}}))
          .usable());
  const ProjectSettings s =
      resolveSettings(options, project(), lookupIn({{"PLEXAC_PASSWORD", std::string(32768, 'p')}}));
  EXPECT_EQ(s.problems, std::vector<std::string>{"The password from PLEXAC_PASSWORD is 32768 bytes "
                                                 "long; at most 32767 bytes are taken."});
  EXPECT_EQ(s.password, "");
}

// Whether plexac.compileFolder skips what is up to date: the client's true or
// false over PLEXAC_INCREMENTAL over the project file, on when none says; a
// value of the wrong type, or one plexac refuses, makes the settings unusable.
TEST_F(SettingsTest, IncrementalFromEveryLayer) {
  struct Case {
    json client;  // initializationOptions.incremental; null: not given
    std::map<std::string, std::string> env;
    std::string fileLine;  // in .plexac; empty: no such line
    bool incremental;      // when usable
    std::string source;    // where it came from; empty: the default
    std::string problem;   // empty when usable
  };
  const std::string file = dir.file(".plexac");
  const std::string refused = ": true or false (also 1 or 0, yes or no, on or off) is expected.";
  const std::vector<Case> cases = {
      {nullptr, {}, "", true, "", ""},
      {true, {}, "", true, "initializationOptions", ""},
      {false, {}, "", false, "initializationOptions", ""},
      {false,
       {{"PLEXAC_INCREMENTAL", "1"}},
       "incremental = yes",
       false,
       "initializationOptions",
       ""},
      {nullptr,
       {{"PLEXAC_INCREMENTAL", "off"}},
       "incremental = yes",
       false,
       "PLEXAC_INCREMENTAL",
       ""},
      {nullptr, {{"PLEXAC_INCREMENTAL", ""}}, "incremental = No", false, file, ""},
      {"false", {}, "", true, "", "initializationOptions.incremental must be true or false."},
      {0, {}, "", true, "", "initializationOptions.incremental must be true or false."},
      {nullptr,
       {{"PLEXAC_INCREMENTAL", "maybe"}},
       "",
       true,
       "",
       "Invalid incremental value \"maybe\" from PLEXAC_INCREMENTAL" + refused},
      {nullptr,
       {},
       "incremental = 2",
       true,
       "",
       "Invalid incremental value \"2\" from " + file + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client.dump() + " " + c.fileLine);
    std::filesystem::remove(file);
    if (!c.fileLine.empty()) plexa_test::writeFile(file, c.fileLine + "\n");
    json options = {{"server", "h"}, {"port", "1"}, {"environment", "E"}, {"passwordEmpty", true}};
    if (!c.client.is_null()) options["incremental"] = c.client;
    const ProjectSettings s = resolveSettings(options, nested(), lookupIn(c.env));
    if (c.problem.empty()) {
      EXPECT_TRUE(s.usable()) << s.problems.front();
      EXPECT_EQ(s.incremental, c.incremental);
      const auto source = s.sources.find("incremental");
      EXPECT_EQ(source == s.sources.end() ? std::string() : source->second, c.source);
    } else {
      EXPECT_EQ(s.problems, std::vector<std::string>{c.problem});
    }
  }
}

// What the settings library warns of reaches the server's settings; a project
// file that is ignored leaves its keys unset.
TEST_F(SettingsTest, WarningsOfTheSettings) {
  const std::string file = dir.file(".plexac");
  plexa_test::writeFile(file, "server = planted\nport = 1\nenvironment = E\ninclude = inc\n");
  const auto env = lookupIn({{"PLEXAC_PASSWORD", "p"}, {"PLEXAC_TRUSTED_SERVERS", "planted:1"}});
  ProjectSettings s = resolveSettings(nullptr, nested(), env);
  EXPECT_TRUE(s.usable());
  EXPECT_EQ(s.include, dir.file("inc"));
  EXPECT_EQ(s.warnings, std::vector<std::string>{"The include folder " + dir.file("inc") +
                                                 " (from " + file + ") does not exist."});
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  s = resolveSettings(nullptr, nested(), env);
  EXPECT_EQ(s.warnings, std::vector<std::string>{"Ignoring the project file " + file +
                                                 ": its group can write it."});
  EXPECT_EQ(s.server, "");
  EXPECT_TRUE(mentions(s, "No server is set"));
}

}  // namespace
