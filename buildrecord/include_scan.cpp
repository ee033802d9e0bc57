#include "include_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace korvo::buildrecord {

namespace {

std::string_view trimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the search finds at a path: nothing (or a folder, which it passes
// by), a regular file, or something else that stops it (a FIFO or a device,
// an error of the source for the preprocessor as well).
enum class Found { kNothing, kRegular, kOther };

Found foundAt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return Found::kNothing;
  return S_ISREG(info.st_mode) ? Found::kRegular : Found::kOther;
}

bool isRegularFile(const std::string& path) { return foundAt(path) == Found::kRegular; }

// The name of an #include directive's argument ("x" or <x>, nothing after
// it); empty when malformed.
std::string includeName(std::string_view arg) {
  if (arg.size() < 2 || (arg[0] != '"' && arg[0] != '<')) return {};
  const char close = arg[0] == '"' ? '"' : '>';
  const std::size_t end = arg.find(close, 1);
  if (end == std::string_view::npos || !trim(arg.substr(end + 1)).empty()) return {};
  return std::string(arg.substr(1, end - 1));
}

// The path with every link resolved by the kernel; empty when it cannot be.
std::string realPathOf(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

class Scanner {
 public:
  Scanner(const std::vector<std::string>& folders, const std::vector<std::string>& roots)
      : folders_(folders), roots_(roots) {}

  // Scans one file's text; false (with the reason kept) as soon as anything
  // is uncertain.
  bool scan(const std::string& path, std::string_view text, int depth) {
    const std::string folder = fs::path(path).parent_path().string();
    std::size_t start = 0;
    int lineNo = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      ++lineNo;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string_view body = trimLeft(line);
      if (body.empty() || body[0] != '#') continue;
      const std::string_view rest = trimLeft(body.substr(1));
      std::size_t nameEnd = 0;
      while (nameEnd < rest.size() && std::isalpha(static_cast<unsigned char>(rest[nameEnd])))
        ++nameEnd;
      if (lower(std::string(rest.substr(0, nameEnd))) != "include") continue;

      if (depth == 0) topLine_ = lineNo;
      const std::string where = path + " line " + std::to_string(lineNo);
      const std::string name = includeName(trim(rest.substr(nameEnd)));
      if (name.empty()) return fail("malformed or computed #include in " + where);
      if (depth + 1 > kMaxScanDepth)
        return fail("includes nested more than " + std::to_string(kMaxScanDepth) + " deep at " +
                    where);
      std::string found;
      if (!resolve(name, folder, where, found)) return false;
      if (!allowed(found)) {
        outside_ = name;
        return fail("include file " + name + " lies outside the project (" + where + ")");
      }
      if (!visited_.insert(found).second) continue;
      Dependency dependency{found, {}};
      std::string included, why;
      if (!readSigned(found, included, dependency.signature, why))
        return fail("cannot read include file " + found + ": " + why);
      files_.push_back(std::move(dependency));
      if (!scan(found, included, depth + 1)) return false;
    }
    return true;
  }

  IncludeScan result(std::vector<Dependency> leading) && {
    IncludeScan out;
    out.resolved = unresolved_.empty();
    out.unresolved = std::move(unresolved_);
    if (!outside_.empty()) {
      out.outside = std::move(outside_);
      out.outsideLine = topLine_;
    }
    out.dependencies = std::move(leading);
    for (auto& f : files_) out.dependencies.push_back(std::move(f));
    for (auto& a : absent_) {
      if (visited_.count(a) == 0) out.dependencies.push_back(Dependency{a, absentSignature()});
    }
    return out;
  }

 private:
  bool fail(std::string why) {
    unresolved_ = std::move(why);
    return false;
  }

  bool failNotRegular(const std::string& path, const std::string& where) {
    return fail("include file " + path + " is not a regular file (" + where + ")");
  }

  // Whether the file found may be read: its real path lies in an allowed root.
  bool allowed(const std::string& found) const {
    if (roots_.empty()) return true;
    const std::string real = realPathOf(found);
    if (real.empty()) return false;
    for (const std::string& root : roots_) {
      if (isInsideFolder(real, root)) return true;
    }
    return false;
  }

  // The preprocessor's search: exact names first along the whole path, then
  // the same in any letter case. Only an exact hit is certain.
  bool resolve(std::string name, const std::string& includerFolder, const std::string& where,
               std::string& found) {
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name[0] == '/') {
      if (isRegularFile(name)) {
        found = name;
        return true;
      }
      if (foundAt(name) == Found::kOther) return failNotRegular(name, where);
      return fail("include file " + name + " not found (" + where + ")");
    }
    std::vector<std::string> folders;
    folders.push_back(includerFolder.empty() ? "." : includerFolder);
    folders.insert(folders.end(), folders_.begin(), folders_.end());
    std::vector<std::string> misses;
    for (const auto& folder : folders) {
      const std::string candidate = (fs::path(folder) / name).string();
      const Found there = foundAt(candidate);
      if (there == Found::kOther) return failNotRegular(candidate, where);
      if (there == Found::kRegular) {
        for (auto& m : misses) {
          if (absentSeen_.insert(m).second) absent_.push_back(std::move(m));
        }
        found = candidate;
        return true;
      }
      misses.push_back(candidate);
    }
    const std::string wanted = lower(fs::path(name).filename().string());
    for (const auto& folder : folders) {
      std::error_code ec;
      fs::directory_iterator it((fs::path(folder) / name).parent_path(), ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        if (lower(it->path().filename().string()) == wanted && isRegularFile(it->path().string()))
          return fail("include file " + name + " found only in another letter case, as " +
                      it->path().string() + " (" + where + ")");
      }
    }
    return fail("include file " + name + " not found (" + where + ")");
  }

  const std::vector<std::string>& folders_;
  const std::vector<std::string>& roots_;
  int topLine_ = 0;
  std::string outside_;
  std::set<std::string> visited_;
  std::vector<Dependency> files_;
  std::set<std::string> absentSeen_;
  std::vector<std::string> absent_;
  std::string unresolved_;
};

}  // namespace

std::vector<std::string> preprocessorIncludeFolders(const std::string& sourcePath,
                                                    const std::string& includeList) {
  // The folder goes to the preprocessor with a slash after it, so a source
  // without a folder searches the root: the same here.
  std::vector<std::string> folders{fs::path(sourcePath).parent_path().string() + "/"};
  std::size_t start = 0;
  while (start <= includeList.size()) {
    std::size_t end = includeList.find(';', start);
    if (end == std::string::npos) end = includeList.size();
    const std::string_view entry = trim(std::string_view(includeList).substr(start, end - start));
    if (!entry.empty()) folders.emplace_back(entry);
    start = end + 1;
  }
  return folders;
}

bool isInsideFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const fs::path inner(path);
  auto part = inner.begin();
  for (const fs::path& element : fs::path(folder)) {
    // A trailing slash gives an empty last element.
    if (element.empty()) continue;
    if (part == inner.end() || *part != element) return false;
    ++part;
  }
  return true;
}

IncludeScan scanIncludes(const std::string& sourcePath, std::string_view text,
                         const std::vector<std::string>& includeFolders,
                         const std::vector<std::string>& allowedRoots) {
  Scanner scanner(includeFolders, allowedRoots);
  scanner.scan(sourcePath, text, 0);
  return std::move(scanner).result({});
}

IncludeScan scanSource(const std::string& sourcePath,
                       const std::vector<std::string>& includeFolders,
                       const std::vector<std::string>& allowedRoots) {
  Dependency source{sourcePath, {}};
  std::string text, why;
  if (!readSigned(sourcePath, text, source.signature, why)) {
    IncludeScan out;
    out.unresolved = "cannot read " + sourcePath + ": " + why;
    return out;
  }
  Scanner scanner(includeFolders, allowedRoots);
  scanner.scan(sourcePath, text, 0);
  std::vector<Dependency> leading;
  leading.push_back(std::move(source));
  return std::move(scanner).result(std::move(leading));
}

}  // namespace korvo::buildrecord
