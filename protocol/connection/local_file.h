#pragma once
// Reading the user's own files safely: the real path of a name and whether it
// stays inside a folder, and an open that takes regular files only and never
// blocks on the way there (a FIFO, a terminal or a device named in a list, or
// reached through a link, is refused, not waited on).
#include <sys/stat.h>

#include <string>

#include "fd.h"

namespace korvo::lib_base {

// The path with every symbolic link resolved; empty when it cannot be resolved.
std::string realPath(const std::string& path);

// The absolute form of a path, "." and ".." resolved by name only (no link
// is followed), without a trailing slash.
std::string lexicalPath(const std::string& path);
// The same from a known working folder (absolute), without asking for it.
std::string lexicalPath(const std::string& path, const std::string& workingFolder);

// True when `path` is `folder` itself or lies below it. Both are compared as
// given: pass real paths (or both lexically normalised ones).
bool isWithinFolder(const std::string& path, const std::string& folder);

// What kind of file a mode describes, in words ("a FIFO", "a folder", ...).
std::string fileKind(mode_t mode);

// Opens `path` for reading when it is a regular file: the type is checked
// before the open (stat) and again on the opened descriptor (fstat), and the
// open itself does not wait, so a file swapped in between is refused too. The
// descriptor (close-on-exec, blocking reads) with *info filled, or none with the
// reason in words in *why ("it is a FIFO, not a regular file", "it is a
// folder" or the system's text).
korvo::fd::Fd openRegularFile(const std::string& path, struct stat* info, std::string* why);

}  // namespace korvo::lib_base
