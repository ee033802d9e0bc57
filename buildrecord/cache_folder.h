#pragma once
// Where build records live, and the folder's privacy. A folder that is the
// user's own and private is used as it is; one that is missing is made 0700.
// An existing folder that others may reach (another owner, or access for
// group or others) is never changed: the records go into a private folder of
// the user's own inside it, "plexac-UID", when that can be kept safe there.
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

// The folder the records of `folder` go to, made when missing:
// - missing: made (with the missing folders above it) with mode 0700, and used;
// - this user's and private (no access for group or others): used;
// - else, when nobody but this user and root may rename what is in it (owned
//   by this user or root, and not writable by group or others, or sticky like
//   /tmp): its subfolder "plexac-UID", made 0700, or, when it exists, a real
//   folder (not a link) of this user, tightened to 0700 when looser;
// - else nothing: another user could swap the subfolder for one of theirs.
// The given folder's mode and owner are never changed. Empty, with the
// reason in `why`, when no private folder can be had.
std::string privateCacheFolder(const std::string& folder, std::string& why);

// Checks a private file before it is opened: missing, or a regular file (not
// a link) of this user, tightened to 0600 when looser. Empty, or why not.
std::string checkPrivateFile(const std::string& path);

// Gets an SQLite file ready to be opened: the file and its journals pass
// checkPrivateFile, and a missing file is made with mode 0600, so that SQLite
// (which gives its journals the mode of the database) never makes it with
// the umask's mode. Empty, or why not.
std::string preparePrivateDatabase(const std::string& path);

}  // namespace korvo::buildrecord
