#pragma once
// Where build records live, and the folder's privacy: made 0700 when it is
// missing, refused when it belongs to another user, tightened to 0700 when it
// is looser.
#include <functional>
#include <optional>
#include <string>

namespace korvo::buildrecord {

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// PLEXAC_CACHE_DIR when set and not empty; else $XDG_CACHE_HOME/plexac when
// that is an absolute path; else $HOME/.cache/plexac. Empty, with the reason
// in `why`, when none of them gives a folder.
std::string resolveCacheFolder(const EnvironmentLookup& lookup, std::string* why = nullptr);

// Makes `folder` (and the missing folders above it) with mode 0700, or checks
// the existing one: a folder of this user, tightened to 0700 when group or
// others have any access. False with the reason in `why` otherwise.
bool preparePrivateFolder(const std::string& folder, std::string& why);

// Checks a private file before it is opened: missing, or a regular file (not
// a link) of this user, tightened to 0600 when looser. Empty, or why not.
std::string checkPrivateFile(const std::string& path);

// Gets an SQLite file ready to be opened: the file and its journals pass
// checkPrivateFile, and a missing file is made with mode 0600, so that SQLite
// (which gives its journals the mode of the database) never makes it with
// the umask's mode. Empty, or why not.
std::string preparePrivateDatabase(const std::string& path);

}  // namespace korvo::buildrecord
