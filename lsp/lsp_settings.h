#pragma once
// The connection settings of the language server, from three layers: the
// client's initializationOptions first, then the PLEXAC_* variables, then the
// project file .plexac found in the workspace folder or one of its parents.
// The password never comes from a file or from the client: only PLEXAC_PASSWORD,
// or an empty password when the client says passwordEmpty: true.
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvo::lsp {

// Values of one layer; an absent key is nullopt.
struct SettingValues {
  std::optional<std::string> server;
  std::optional<std::string> port;
  std::optional<std::string> environment;
  std::optional<std::string> user;
  std::optional<std::string> build;
  std::optional<std::string> include;
};

struct ProjectSettings {
  std::string server;
  std::string port;
  std::string environment;
  std::string user = "Admin";
  std::string build = "131227A";
  std::string include;
  std::string password;         // plain; empty with passwordEmpty
  std::string workspaceFolder;  // where the project file search started
  // Settings that cannot be used, in words; empty when the settings are complete.
  std::vector<std::string> problems;
  bool usable() const { return problems.empty(); }
};

// Reads an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The layers below the client's: merges `top` over the PLEXAC_* variables and
// the project file found from `startFolder` upwards, in that order. Adds a
// problem when the project file cannot be used.
using LowerLayers = std::function<SettingValues(
    const SettingValues& top, const EnvironmentLookup& env, const std::string& startFolder,
    std::vector<std::string>* problems)>;

// The layers as this program reads them today.
// TODO(settings): replace with the shared settings library of plexac, which
// resolves the command line (here: the client's values), PLEXAC_* and .plexac
// in the same order; this is the only place that reads those two layers.
SettingValues environmentAndProjectFile(const SettingValues& top, const EnvironmentLookup& env,
                                        const std::string& startFolder,
                                        std::vector<std::string>* problems);

// Reads the client's initializationOptions (null or an object). Wrong types
// and a password given by the client become problems.
SettingValues clientValues(const nlohmann::json& options, bool* passwordEmpty,
                           std::vector<std::string>* problems);

// The whole resolution: client values, lower layers, defaults, the password
// from PLEXAC_PASSWORD (or empty with passwordEmpty) and the required keys.
ProjectSettings resolveSettings(const nlohmann::json& initializationOptions,
                                const std::string& workspaceFolder, const EnvironmentLookup& env,
                                const LowerLayers& lower = environmentAndProjectFile);

// The process's own environment, for the program's main.
std::optional<std::string> processEnvironment(const std::string& name);

}  // namespace korvo::lsp
