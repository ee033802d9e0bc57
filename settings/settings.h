#pragma once
// Where the connection settings of a run come from. A value given on the
// command line wins; then the PLEXAC_* environment variable; then the project
// file ".plexac" found in the start folder or the nearest of its parents. The
// resolution is a pure function of its three inputs (and of the files it
// reads), so that a caller with a layer of its own (an editor's options, say)
// merges that layer into the command-line values and calls it the same way.
// Nothing here prints: what a program should tell its user comes back as text.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvo::settings {

// The settings, by their project-file key: server, port, environment, user,
// build, include, incremental. The environment variable is PLEXAC_ and the key
// in capitals.
const std::vector<std::string>& settingKeys();
std::string environmentVariable(const std::string& key);

// The name of the project file.
constexpr const char kProjectFileName[] = ".plexac";

// A project file larger than this is refused unread: the file holds a handful
// of short lines, and a huge one would only cost memory.
constexpr std::size_t kMaxProjectFileBytes = 64 * 1024;

// The longest password that the sealing of the connection's password takes;
// a longer one is refused before any work, in words.
constexpr std::size_t kMaxPasswordBytes = 32767;

// The variable that lists folders (separated by ':') whose project file is
// used even though it fails the ownership checks; "*" trusts every folder.
constexpr const char kTrustedFoldersVariable[] = "PLEXAC_TRUSTED_FOLDERS";

// A project file that cannot be used, or a value that cannot be. what() says
// which file or value and why.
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
  // Said to the user, the run goes on: a project file that is ignored (it is
  // not the user's own, or others can change it), an include folder that does
  // not exist.
  std::vector<std::string> warnings;
};

// The project file that applies to `start`: `start`/.plexac when it is a
// file, else the same in the nearest parent that has one. Empty when none.
// This is the search alone, without the ownership checks of resolveSettings.
std::filesystem::path findProjectFile(const std::filesystem::path& start);

// Why the project file `file`, found from `start`, must not be obeyed by the
// user `user`: the file or a folder from `start` up to the file's own is not
// owned by the user or root, or its group or others can write it. Nothing when
// it may be read. Another user who can write there could plant settings that
// send the login, password included, to a server of theirs.
std::optional<std::string> untrustedReason(const std::filesystem::path& file,
                                           const std::filesystem::path& start, uid_t user);

// Reads a project file: "key = value" lines, without sections; blank lines
// and lines starting with ';' or '#' are ignored, and a UTF-8 byte-order mark
// at the start is skipped. A '#' in a value, or a ';' in any value but the
// include list (where it separates folders), is refused: there are no comments
// after a value. Throws SettingsError for a file that cannot be read, one
// larger than kMaxProjectFileBytes, a line that is not "key = value", a
// section header on any line, a key given twice, an unknown key, and a
// "password" key (a password is never kept in a file that lives next to the
// sources). Relative include folders are taken from the file's own folder.
std::map<std::string, std::string> readProjectFile(const std::filesystem::path& file);

// commandLine: values given on the command line, by key; a caller whose top
// layer is something else (an editor's options) names it in topLayer. An
// environment variable that is set but empty counts as not set. The project
// file is ignored, with a warning, when untrustedReason gives a reason for the
// effective user, unless its folder is listed in PLEXAC_TRUSTED_FOLDERS.
// Include folders that do not exist (relative ones taken from startFolder
// unless they came from the project file) are warnings. Throws SettingsError
// as readProjectFile does.
ResolvedSettings resolveSettings(const std::map<std::string, std::string>& commandLine,
                                 const EnvironmentLookup& lookup,
                                 const std::filesystem::path& startFolder,
                                 const std::string& topLayer = "command line");

// The problem with a port, in words that name where it came from (`origin`:
// "--port", "PLEXAC_PORT", a project file's path...), or nothing when it is a
// decimal number from 1 to 65535 without sign or blanks.
std::optional<std::string> portProblem(const std::string& value, const std::string& origin);

// A yes-or-no setting (incremental): true, 1, yes or on, or false, 0, no or
// off, in any letter case; nothing for any other value.
std::optional<bool> switchValue(const std::string& value);
// The problem with a yes-or-no setting's value, naming where it came from;
// nothing when switchValue takes it.
std::optional<std::string> switchProblem(const std::string& key, const std::string& value,
                                         const std::string& origin);

// The problem with a password of `length` bytes from `origin`, or nothing when
// it is at most kMaxPasswordBytes long.
std::optional<std::string> passwordProblem(std::size_t length, const std::string& origin);

}  // namespace korvo::settings
