#pragma once
// The connection settings of the language server, from three layers: the
// client's initializationOptions first, then the PLEXAC_* variables, then the
// project file .plexac found in the workspace folder or one of its parents.
// The two lower layers are read as plexac reads them, by the settings library.
// The password never comes from a file or from the client: only PLEXAC_PASSWORD,
// or an empty password when the client says passwordEmpty: true.
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared_lists.h"

namespace korvo::lsp {

struct ProjectSettings {
  std::string server;
  std::string port;
  std::string environment;
  std::string user = korvo::shared::kDefaultUser;
  std::string build = korvo::shared::kDefaultBuild;
  std::string include;
  std::string password;  // plain; empty with passwordEmpty
  // Whether plexac.compileFolder skips the sources that the build record and
  // the server both say are up to date (saves and plexac.compileFiles always
  // compile). On unless a layer says no.
  bool incremental = true;
  std::string workspaceFolder;  // where the project file search started
  // Every workspace folder of the client (the first is workspaceFolder): the
  // server compiles only files inside them.
  std::vector<std::string> workspaceFolders;
  // Where each value that was not a default came from, by setting key:
  // kClientLayer, the variable's name or the project file's path.
  std::map<std::string, std::string> sources;
  // Settings that cannot be used, in words; empty when the settings are complete.
  // A port that is not a number from 1 to 65535 and a password longer than the
  // sealing takes are problems too.
  std::vector<std::string> problems;
  // Said to the user, the settings stay usable: a project file that is ignored
  // because it is not the user's own or others can change it, an include
  // folder that does not exist.
  std::vector<std::string> warnings;
  // The setting keys that mend `problems`, each once, for a client that
  // offers to change them: server, port, environment, user, build, include,
  // or password (PLEXAC_PASSWORD, or passwordEmpty).
  std::vector<std::string> fixes;
  // The server comes from a project file and is not one the user trusts: one
  // of the problems says so, in words that name the command that trusts it.
  bool untrustedServer = false;
  bool usable() const { return problems.empty(); }
};

// Reads an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The name the client's layer goes by in the settings' sources.
constexpr const char kClientLayer[] = "initializationOptions";

// Reads the client's initializationOptions (null or an object) into values by
// setting key; include is a string or an array of folders, incremental true or
// false (taken as "true" or "false"). Wrong types and a password given by the
// client become problems.
std::map<std::string, std::string> clientValues(const nlohmann::json& options, bool* passwordEmpty,
                                                std::vector<std::string>* problems);

// Reads the trusted-servers file: its text, nothing when it does not exist;
// throws korvo::settings::SettingsError when it cannot be read.
using TrustedServersReader =
    std::function<std::optional<std::string>(const std::filesystem::path& file)>;
// The reader of the real file system.
TrustedServersReader defaultTrustedReader();

// The whole resolution: the client's values over the PLEXAC_* variables over
// the project file (as plexac reads them), the defaults, the password from
// PLEXAC_PASSWORD (or empty with passwordEmpty) and the required keys. A
// project file that is refused is a problem that says why. So is a password
// bound for a server or port that the project file chose and that the
// trusted servers (the file named by env, read by readTrusted, and
// PLEXAC_TRUSTED_SERVERS) do not list: the settings are then not usable and
// nothing connects.
ProjectSettings resolveSettings(const nlohmann::json& initializationOptions,
                                const std::string& workspaceFolder, const EnvironmentLookup& env,
                                const TrustedServersReader& readTrusted = defaultTrustedReader());

// The process's own environment, for the program's main.

std::optional<std::string> processEnvironment(const std::string& name);

}  // namespace korvo::lsp
