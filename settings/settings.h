#pragma once
// Where the connection settings of a run come from. A value given on the
// command line wins; then the PLEXAC_* environment variable; then the project
// file ".plexac" found in the start folder or the nearest of its parents. The
// resolution is a pure function of its three inputs, so that a caller with a
// layer of its own (an editor's options, say) merges that layer into the
// command-line values and calls it the same way.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvo::settings {

// The settings, by their project-file key: server, port, environment, user,
// build, include. The environment variable is PLEXAC_ and the key in capitals.
const std::vector<std::string>& settingKeys();
std::string environmentVariable(const std::string& key);

// The name of the project file.
constexpr const char kProjectFileName[] = ".plexac";

// A project file that cannot be used. what() says which file and why.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Value of an environment variable, nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct Setting {
  std::string value;
  // The top layer's name ("command line" unless the caller names it), the
  // environment variable's name, or the project file's path.
  std::string source;
};

struct ResolvedSettings {
  std::map<std::string, Setting> values;  // only the settings that have a value
  std::string projectFile;                // the file that was read, empty when none
};

// The project file that applies to `start`: `start`/.plexac when it is a
// file, else the same in the nearest parent that has one. Empty when none.
std::filesystem::path findProjectFile(const std::filesystem::path& start);

// Reads a project file: "key = value" lines, without sections; blank lines
// and lines starting with ';' or '#' are ignored. Throws SettingsError for a
// file that cannot be read, a line that is not "key = value", a section, a
// key given twice, an unknown key, and a "password" key (a password is never
// kept in a file that lives next to the sources).
std::map<std::string, std::string> readProjectFile(const std::filesystem::path& file);

// commandLine: values given on the command line, by key; a caller whose top
// layer is something else (an editor's options) names it in topLayer. An
// environment variable that is set but empty counts as not set. Throws
// SettingsError as readProjectFile does.
ResolvedSettings resolveSettings(const std::map<std::string, std::string>& commandLine,
                                 const EnvironmentLookup& lookup,
                                 const std::filesystem::path& startFolder,
                                 const std::string& topLayer = "command line");

}  // namespace korvo::settings
