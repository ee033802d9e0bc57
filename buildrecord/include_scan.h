#pragma once
// Which include files a source reads, found without the preprocessor by
// scanning its #include directives and those of every file they name, the way
// the preprocessor searches: an absolute name as it is, else the includer's
// own folder first, then the include folders in order; backslashes are
// slashes.
//
// Includes stay in the project: given the real paths of the folders an
// include may lie in, a file found outside all of them (through a link, by an
// absolute name or by "..") is not read; the scan names it and stops there.
//
// The scan is conservative. Every directive counts, also one inside a
// conditional block (a dependency too many costs a compile, one too few a
// wrong skip). Whatever cannot be settled for certain - a name not found, one
// found only in another letter case, a malformed or computed include, nesting
// too deep, an unreadable file - makes the scan unresolved, and the caller
// preprocesses instead of trusting it. The candidates searched in vain before
// each hit are kept as absent dependencies, so that a file appearing earlier
// on the search path later counts as a change.
#include <string>
#include <string_view>
#include <vector>

#include "file_signature.h"

namespace korvo::buildrecord {

struct IncludeScan {
  bool resolved = false;
  std::string unresolved;  // why not, in words, when !resolved
  // The files read, each once, in the order met (the source first when it
  // was read by scanSource), then the absent candidates.
  std::vector<Dependency> dependencies;
  // The first include found outside the allowed folders, as its directive
  // names it, and the line of the scanned source that leads to it (the
  // directive itself, or the one that includes the file that holds it);
  // nothing of that file was read. Empty when none; the scan is then
  // unresolved too.
  std::string outside;
  int outsideLine = 0;
};

// Nesting the preprocessor accepts; deeper is unresolved.
constexpr int kMaxScanDepth = 32;

// The include folders the preprocessor gets for `sourcePath`: the source's own
// folder, then the entries of the ";"-separated list (blanks trimmed, empty
// entries dropped).
std::vector<std::string> preprocessorIncludeFolders(const std::string& sourcePath,
                                                    const std::string& includeList);

// Whether the real path `path` is `folder` or lies below it, compared by
// whole path elements (a folder "project-old" is not inside "project").
bool isInsideFolder(const std::string& path, const std::string& folder);

// Scans `text`, the content of `sourcePath`, through the include folders.
// The source itself is not among the dependencies. `allowedRoots`: real paths
// of the folders every include file's real path must lie in; empty: anywhere.
IncludeScan scanIncludes(const std::string& sourcePath, std::string_view text,
                         const std::vector<std::string>& includeFolders,
                         const std::vector<std::string>& allowedRoots = {});

// Reads and signs the source, then scans it; the source is the first
// dependency. Unresolved when the source cannot be read.
IncludeScan scanSource(const std::string& sourcePath,
                       const std::vector<std::string>& includeFolders,
                       const std::vector<std::string>& allowedRoots = {});

}  // namespace korvo::buildrecord
