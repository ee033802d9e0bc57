#pragma once
// Reading the user's own files safely: the real path of a name and whether it
// stays inside a folder; the open that takes regular files only and never
// blocks on the way there is the program's one (fd/open_regular.h).
#include <sys/stat.h>

#include <string>

#include "open_regular.h"

namespace korvo::lib_base {

// The path with every symbolic link resolved; empty when it cannot be resolved.
std::string realPath(const std::string& path);

// The absolute form of a path, "." and ".." resolved by name only (no link
// is followed), without a trailing slash.
std::string lexicalPath(const std::string& path);
// The same from a known working folder (absolute), without asking for it.
std::string lexicalPath(const std::string& path, const std::string& workingFolder);

// The absolute form of a path as the kernel resolves it: a relative path is
// put below `workingFolder` (absolute), and nothing is folded by name, since
// "link/../inc" is the folder above the link's target, not "inc".
std::string absolutePathAsGiven(const std::string& path, const std::string& workingFolder);

// True when `path` is `folder` itself or lies below it. Both are compared as
// given: pass real paths (or both lexically normalised ones).
bool isWithinFolder(const std::string& path, const std::string& folder);

// The program's one open of a file it reads, and the words for a file's kind.
using korvo::fd::fileKind;
using korvo::fd::openRegularFile;

}  // namespace korvo::lib_base
