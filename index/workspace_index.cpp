#include "workspace_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "include_scan.h"

namespace fs = std::filesystem;

namespace korvo::index {

namespace {

constexpr int kMaxIncludeDepth = 32;  // as deep as the preprocessor follows

bool hasExtension(const std::string& path, std::initializer_list<const char*> extensions) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string extension = lowerName(path.substr(dot));
  for (const char* e : extensions)
    if (extension == e) return true;
  return false;
}

bool readFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string absoluteIn(const std::string& folder, const std::string& path) {
  if (!path.empty() && path[0] == '/') return fs::path(path).lexically_normal().string();
  return (fs::path(folder.empty() ? "/" : folder) / path).lexically_normal().string();
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileStamp s;
  s.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  s.size = static_cast<std::int64_t>(info.st_size);
  return s;
}

bool isSourceFile(const std::string& path) {
  return hasExtension(path, {".prw", ".prg", ".prx", ".kwh", ".kwl", ".kww", ".mzsq"});
}

bool isIncludeFile(const std::string& path) { return hasExtension(path, {".ch", ".th"}); }

std::string SymbolHit::name() const {
  switch (what) {
    case SymbolWhat::kFunction:
      return function().name;
    case SymbolWhat::kClass:
      return cls().name;
    case SymbolWhat::kDefine:
      return define().name;
  }
  return {};
}

Span SymbolHit::nameSpan() const {
  switch (what) {
    case SymbolWhat::kFunction:
      return function().name_;
    case SymbolWhat::kClass:
      return cls().name_;
    case SymbolWhat::kDefine:
      return define().name_;
  }
  return {};
}

int fuzzyScore(const std::string& q, const std::string& n) {
  if (q.empty()) return 1000;
  if (n == q) return 0;
  if (n.compare(0, q.size(), q) == 0) return 100 + static_cast<int>(n.size() - q.size());
  const auto found = n.find(q);
  if (found != std::string::npos)
    return 300 + static_cast<int>(found) + static_cast<int>(n.size() - q.size());
  // The query's letters in order, with gaps: each gap costs.
  std::size_t k = 0;
  int gaps = 0;
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < n.size() && k < q.size(); ++i) {
    if (n[i] != q[k]) continue;
    if (last != std::string::npos && i != last + 1) ++gaps;
    last = i;
    ++k;
  }
  if (k < q.size()) return -1;
  return 600 + gaps * 20 + static_cast<int>(n.size() - q.size());
}

WorkspaceIndex::WorkspaceIndex(IndexSettings settings) : settings_(std::move(settings)) {}

void WorkspaceIndex::link(const std::string& path, const Entry& entry) {
  (void)path;
  const ParsedFile& f = *entry.parsed;
  for (std::size_t k = 0; k < f.functions.size(); ++k) {
    if (f.functions[k].name.empty()) continue;
    symbols_[lowerName(f.functions[k].name)].push_back(
        {entry.id, static_cast<std::uint32_t>(k), SymbolWhat::kFunction});
  }
  for (std::size_t k = 0; k < f.classes.size(); ++k)
    symbols_[lowerName(f.classes[k].name)].push_back(
        {entry.id, static_cast<std::uint32_t>(k), SymbolWhat::kClass});
  for (std::size_t k = 0; k < f.directives.size(); ++k) {
    if (f.directives[k].kind != DirectiveKind::kDefine) continue;
    symbols_[lowerName(f.directives[k].name)].push_back(
        {entry.id, static_cast<std::uint32_t>(k), SymbolWhat::kDefine});
  }
}

void WorkspaceIndex::unlink(const std::string& path, const Entry& entry) {
  (void)path;
  const ParsedFile& f = *entry.parsed;
  const auto drop = [&](const std::string& name) {
    auto it = symbols_.find(lowerName(name));
    if (it == symbols_.end()) return;
    auto& refs = it->second;
    refs.erase(std::remove_if(refs.begin(), refs.end(),
                              [&](const SymbolRef& r) { return r.file == entry.id; }),
               refs.end());
    if (refs.empty()) symbols_.erase(it);
  };
  for (const auto& fn : f.functions) drop(fn.name);
  for (const auto& c : f.classes) drop(c.name);
  for (const auto& d : f.directives)
    if (d.kind == DirectiveKind::kDefine) drop(d.name);
}

void WorkspaceIndex::put(const std::string& path, std::shared_ptr<const ParsedFile> parsed,
                         FileStamp stamp, bool fromEditor) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = files_.find(path);
  if (it != files_.end()) {
    unlink(path, it->second);
  } else {
    Entry e;
    e.id = nextId_++;
    pathsById_.push_back(path);
    it = files_.emplace(path, std::move(e)).first;
    entriesById_.push_back(&it->second);  // the map's nodes stay where they are
  }
  it->second.parsed = std::move(parsed);
  it->second.stamp = stamp;
  it->second.fromEditor = fromEditor;
  link(path, it->second);
}

void WorkspaceIndex::remove(const std::string& path) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return;
  unlink(path, it->second);
  entriesById_[it->second.id] = nullptr;
  files_.erase(it);
}

void WorkspaceIndex::releaseEditor(const std::string& path) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return;
  it->second.fromEditor = false;
  it->second.stamp = FileStamp{};  // read again from disk
}

std::shared_ptr<const ParsedFile> WorkspaceIndex::file(const std::string& path) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second.parsed;
}

std::optional<FileStamp> WorkspaceIndex::stamp(const std::string& path) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.stamp;
}

bool WorkspaceIndex::heldByEditor(const std::string& path) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = files_.find(path);
  return it != files_.end() && it->second.fromEditor;
}

std::vector<std::string> WorkspaceIndex::paths() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  std::vector<std::string> all;
  all.reserve(files_.size());
  for (const auto& [path, entry] : files_) all.push_back(path);
  std::sort(all.begin(), all.end());
  return all;
}

std::size_t WorkspaceIndex::size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return files_.size();
}

bool WorkspaceIndex::refreshFromDisk(const std::string& path) {
  if (heldByEditor(path)) return false;  // the editor's text wins while it is open
  const auto now = stampOf(path);
  if (!now) {
    if (!file(path)) return false;
    remove(path);
    return true;
  }
  const auto known = stamp(path);
  if (known && *known == *now) return false;
  std::string text;
  if (!readFile(path, text)) return false;
  put(path, std::make_shared<const ParsedFile>(parseSource(text)), *now, false);
  return true;
}

std::shared_ptr<const ParsedFile> WorkspaceIndex::fileOrLoad(const std::string& path) {
  if (auto known = file(path)) return known;
  refreshFromDisk(path);
  return file(path);
}

SymbolHit WorkspaceIndex::hit(const SymbolRef& ref) const {
  SymbolHit h;
  h.path = pathsById_[ref.file];
  h.file = entriesById_[ref.file]->parsed;
  h.what = ref.what;
  h.item = ref.item;
  return h;
}

std::vector<SymbolHit> WorkspaceIndex::declarations(const std::string& name,
                                                    const std::string& fromPath) const {
  std::vector<SymbolHit> found;
  const std::string lower = lowerName(name);
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto collect = [&](const std::string& key, bool userOnly) {
    auto it = symbols_.find(key);
    if (it == symbols_.end()) return;
    for (const SymbolRef& ref : it->second) {
      SymbolHit h = hit(ref);
      if (h.what == SymbolWhat::kFunction) {
        const Function& f = h.function();
        if (userOnly && f.kind != FunctionKind::kUser) continue;
        if (f.kind == FunctionKind::kStatic && h.path != fromPath) continue;
      } else if (userOnly) {
        continue;
      }
      found.push_back(std::move(h));
    }
  };
  collect(lower, false);
  if (lower.size() > 2 && lower.compare(0, 2, "u_") == 0) collect(lower.substr(2), true);
  std::stable_sort(found.begin(), found.end(), [](const SymbolHit& a, const SymbolHit& b) {
    return a.path != b.path ? a.path < b.path : a.nameSpan().start.line < b.nameSpan().start.line;
  });
  return found;
}

std::vector<SymbolHit> WorkspaceIndex::search(const std::string& query, std::size_t limit) const {
  const std::string q = lowerName(query);
  struct Scored {
    int score;
    const std::string* name;
    SymbolRef ref;
  };
  std::vector<Scored> scored;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  for (const auto& [name, refs] : symbols_) {
    const int s = fuzzyScore(q, name);
    if (s < 0) continue;
    for (const SymbolRef& r : refs) scored.push_back({s, &name, r});
  }
  const std::size_t keep = std::min(limit, scored.size());
  const auto better = [this](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score < b.score;
    if (*a.name != *b.name) return *a.name < *b.name;
    if (a.ref.file != b.ref.file) return pathsById_[a.ref.file] < pathsById_[b.ref.file];
    return a.ref.item < b.ref.item;
  };
  std::partial_sort(scored.begin(), scored.begin() + static_cast<long>(keep), scored.end(), better);
  std::vector<SymbolHit> result;
  for (std::size_t k = 0; k < keep; ++k) result.push_back(hit(scored[k].ref));
  return result;
}

std::vector<SymbolHit> WorkspaceIndex::withPrefix(const std::string& prefix,
                                                  const std::string& fromPath, std::size_t limit,
                                                  bool* more) const {
  const std::string p = lowerName(prefix);
  if (more) *more = false;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  using Found = std::pair<const std::string*, SymbolRef>;
  // The names from `from` on that start with `start`, in order, at most
  // limit + 1 of them (the one more says that there are more).
  const auto range = [&](const std::string& start, bool userOnly, std::vector<Found>& found) {
    for (auto it = symbols_.lower_bound(start); it != symbols_.end(); ++it) {
      if (it->first.compare(0, start.size(), start) != 0) break;
      for (const SymbolRef& r : it->second) {
        if (r.what == SymbolWhat::kDefine) continue;
        const ParsedFile& file = *entriesById_[r.file]->parsed;
        if (r.what == SymbolWhat::kFunction) {
          const Function& f = file.functions[r.item];
          if (f.kind == FunctionKind::kMethodDeclared || f.kind == FunctionKind::kMethod) continue;
          if (f.kind == FunctionKind::kStatic && pathsById_[r.file] != fromPath) continue;
          if (userOnly && f.kind != FunctionKind::kUser) continue;
        } else if (userOnly) {
          continue;
        }
        found.emplace_back(&it->first, r);
        if (found.size() > limit) return;
      }
    }
  };
  std::vector<Found> found;
  range(p, false, found);
  // U_Name calls a user function: "", "u", "u_" and "u_pl" reach them too.
  const bool userCall = p.size() <= 2 && std::string("u_").compare(0, p.size(), p) == 0;
  if (userCall || (p.size() >= 2 && p.compare(0, 2, "u_") == 0)) {
    std::vector<Found> users;
    range(userCall ? std::string() : p.substr(2), true, users);
    found.insert(found.end(), users.begin(), users.end());
  }
  // By name, then path: the same list for the same index.
  std::sort(found.begin(), found.end(), [this](const Found& a, const Found& b) {
    if (*a.first != *b.first) return *a.first < *b.first;
    if (a.second.file != b.second.file)
      return pathsById_[a.second.file] < pathsById_[b.second.file];
    return a.second.item < b.second.item;
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Found& a, const Found& b) {
                            return a.first == b.first && a.second.file == b.second.file &&
                                   a.second.item == b.second.item;
                          }),
              found.end());
  if (found.size() > limit) {
    found.resize(limit);
    if (more) *more = true;
  }
  std::vector<SymbolHit> result;
  result.reserve(found.size());
  for (const Found& f : found) result.push_back(hit(f.second));
  return result;
}

std::vector<Location> WorkspaceIndex::occurrences(const std::vector<std::string>& lowerNames,
                                                  const std::string& onlyPath, int firstLine,
                                                  int lastLine) const {
  std::vector<Location> found;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto scan = [&](const std::string& path, const ParsedFile& f) {
    std::vector<std::pair<std::uint32_t, std::size_t>> wanted;  // name index, length
    for (const std::string& n : lowerNames) {
      const int k = f.nameIndex(n);
      if (k >= 0) wanted.emplace_back(static_cast<std::uint32_t>(k), n.size());
    }
    if (wanted.empty()) return;
    for (const Occurrence& o : f.occurrences) {
      if (firstLine >= 0 && (o.line < firstLine || o.line > lastLine)) continue;
      for (const auto& [k, length] : wanted) {
        if (o.name != k) continue;
        found.push_back(
            {path, {{o.line, o.column}, {o.line, o.column + static_cast<int>(length)}}});
      }
    }
  };
  if (!onlyPath.empty()) {
    auto it = files_.find(onlyPath);
    if (it != files_.end()) scan(onlyPath, *it->second.parsed);
  } else {
    for (const auto& [path, entry] : files_) scan(path, *entry.parsed);
  }
  std::sort(found.begin(), found.end(), [](const Location& a, const Location& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.span.start.line != b.span.start.line) return a.span.start.line < b.span.start.line;
    return a.span.start.column < b.span.start.column;
  });
  return found;
}

std::vector<std::string> WorkspaceIndex::includeFolders(const std::string& sourcePath) const {
  std::vector<std::string> folders =
      korvo::buildrecord::preprocessorIncludeFolders(sourcePath, settings_.includeList);
  for (std::string& f : folders) f = withoutTrailingSlash(absoluteIn(settings_.workingFolder, f));
  return folders;
}

std::string WorkspaceIndex::resolveInclude(const std::string& rawName,
                                           const std::string& includerFolder,
                                           const std::vector<std::string>& folders) {
  std::string name = rawName;
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string key = name + '\n' + includerFolder;
  for (const auto& f : folders) key += '\n' + f;
  {
    std::lock_guard<std::mutex> lock(includeMutex_);
    auto it = includeSearches_.find(key);
    if (it != includeSearches_.end()) return it->second;
  }
  std::string found;
  if (!name.empty() && name[0] == '/') {
    if (stampOf(name)) found = name;
  } else {
    std::vector<std::string> dirs;
    dirs.push_back(includerFolder.empty() ? "." : includerFolder);
    dirs.insert(dirs.end(), folders.begin(), folders.end());
    for (const auto& dir : dirs) {
      const std::string candidate = (fs::path(dir) / name).lexically_normal().string();
      if (stampOf(candidate)) {
        found = candidate;
        break;
      }
    }
    // Sources often spell include names in another case than the file system.
    const std::string wanted = lowerName(fs::path(name).filename().string());
    for (std::size_t d = 0; found.empty() && d < dirs.size(); ++d) {
      const fs::path folder = (fs::path(dirs[d]) / name).parent_path();
      std::error_code ec;
      fs::directory_iterator it(folder, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        if (lowerName(it->path().filename().string()) == wanted && stampOf(it->path().string())) {
          found = it->path().lexically_normal().string();
          break;
        }
      }
    }
  }
  std::lock_guard<std::mutex> lock(includeMutex_);
  includeSearches_[key] = found;
  return found;
}

void WorkspaceIndex::forgetIncludeSearches() {
  std::lock_guard<std::mutex> lock(includeMutex_);
  includeSearches_.clear();
}

PreprocessorView WorkspaceIndex::preprocess(const std::string& path, int stopLine) {
  PreprocessorView view;
  for (const std::string& d : settings_.defines) {
    const auto eq = d.find('=');
    MacroSite site;
    site.name = d.substr(0, eq);
    site.value = eq == std::string::npos ? std::string() : d.substr(eq + 1);
    view.macros[site.name] = site;
  }
  const auto parsed = fileOrLoad(path);
  if (!parsed) return view;
  std::vector<std::string> stack;
  walk(path, *parsed, 0, stopLine, includeFolders(path), view, true, stack);
  return view;
}

void WorkspaceIndex::walk(const std::string& path, const ParsedFile& parsed, int depth,
                          int stopLine, const std::vector<std::string>& folders,
                          PreprocessorView& view, bool root, std::vector<std::string>& stack) {
  struct Cond {
    bool parentActive;
    bool active;
  };
  std::vector<Cond> conds;
  const auto active = [&conds] { return conds.empty() || conds.back().active; };
  int inactiveFrom = -1;
  const std::string folder = fs::path(path).parent_path().string();
  stack.push_back(path);
  for (const Directive& d : parsed.directives) {
    if (root && stopLine >= 0 && d.line >= stopLine) break;
    const bool before = active();
    switch (d.kind) {
      case DirectiveKind::kIfdef:
      case DirectiveKind::kIfndef: {
        const bool defined = view.macros.count(d.name) != 0;
        const bool parent = active();
        conds.push_back({parent, parent && (d.kind == DirectiveKind::kIfdef ? defined : !defined)});
        break;
      }
      case DirectiveKind::kElse:
        if (!conds.empty()) conds.back().active = conds.back().parentActive && !conds.back().active;
        break;
      case DirectiveKind::kEndif:
        if (!conds.empty()) conds.pop_back();
        break;
      case DirectiveKind::kDefine:
        if (before) {
          MacroSite site{d.name, d.value, path, d.name_, d.branch};
          view.macros[d.name] = std::move(site);
        }
        break;
      case DirectiveKind::kUndef:
        if (before) view.macros.erase(d.name);
        break;
      case DirectiveKind::kInclude: {
        if (!before || depth + 1 > kMaxIncludeDepth) break;
        const std::string found = resolveInclude(d.name, folder, folders);
        if (found.empty() || std::find(stack.begin(), stack.end(), found) != stack.end()) break;
        if (auto included = fileOrLoad(found))
          walk(found, *included, depth + 1, -1, folders, view, false, stack);
        break;
      }
    }
    if (!root) continue;
    const bool after = active();
    if (before && !after) inactiveFrom = d.line + 1;
    if (!before && after && inactiveFrom >= 0) {
      if (d.line - 1 >= inactiveFrom) view.inactive.emplace_back(inactiveFrom, d.line - 1);
      inactiveFrom = -1;
    }
  }
  if (root && inactiveFrom >= 0 && stopLine < 0 && parsed.lineCount - 1 >= inactiveFrom)
    view.inactive.emplace_back(inactiveFrom, parsed.lineCount - 1);
  stack.pop_back();
}

}  // namespace korvo::index
