#include "indexer.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_map>

namespace fs = std::filesystem;

namespace korvo::index {

std::vector<std::string> indexedFolders(const IndexSettings& settings) {
  std::vector<std::string> folders = settings.roots;
  // The include folders the compile adds to every source (its own folder aside).
  const std::vector<std::string> extra = WorkspaceIndex(settings).includeFolders("/");
  for (std::size_t k = 1; k < extra.size(); ++k) folders.push_back(extra[k]);
  return folders;
}

std::vector<std::string> listIndexedFiles(const std::vector<std::string>& folders) {
  std::set<std::string> found;
  std::size_t walked = 0;
  for (const std::string& folder : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
      // A workspace folder such as a home folder holds far more than sources.
      if (++walked > kMaxWalkedEntries || found.size() >= kMaxIndexedFiles) break;
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      std::error_code typeError;
      if (it->is_directory(typeError)) {
        if (!name.empty() && name[0] == '.') it.disable_recursion_pending();
        continue;
      }
      const std::string path = p.lexically_normal().string();
      if ((isSourceFile(path) || isIncludeFile(path)) && it->is_regular_file(typeError))
        found.insert(path);
    }
  }
  return {found.begin(), found.end()};
}

IndexCounts buildIndex(WorkspaceIndex& index, IndexStore* store, const IndexProgress& progress,
                       const std::atomic<bool>* cancel) {
  IndexCounts counts;
  std::unordered_map<std::string, IndexStore::Row> stored;
  if (store != nullptr) {
    for (auto& row : store->readAll()) stored.emplace(row.path, std::move(row));
  }
  const std::vector<std::string> files = listIndexedFiles(indexedFolders(index.settings()));
  std::vector<IndexStore::Row> written;
  const std::size_t step = std::max<std::size_t>(1, files.size() / 100);
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (cancel != nullptr && *cancel) {
      counts.cancelled = true;
      break;
    }
    const std::string& path = files[k];
    if (progress && k % step == 0) progress(k, files.size());
    if (index.heldByEditor(path)) continue;
    const auto now = stampOf(path);
    if (!now) continue;
    auto row = stored.find(path);
    if (row != stored.end() && row->second.stamp == *now) {
      if (auto parsed = deserialize(row->second.data)) {
        index.put(path, std::make_shared<const ParsedFile>(std::move(*parsed)), *now, false);
        ++counts.fromStore;
        stored.erase(row);
        continue;
      }
    }
    if (row != stored.end()) stored.erase(row);
    if (!index.refreshFromDisk(path)) {
      if (!index.file(path)) continue;  // unreadable
    }
    ++counts.parsed;
    if (auto parsed = index.file(path)) {
      if (auto stamp = index.stamp(path)) written.push_back({path, *stamp, serialize(*parsed)});
    }
  }
  std::vector<std::string> removed;
  if (!counts.cancelled) {
    for (const auto& [path, row] : stored) removed.push_back(path);
    counts.removed = removed.size();
  }
  if (store != nullptr) store->write(written, removed);
  if (progress) progress(files.size(), files.size());
  counts.files = index.size();
  return counts;
}

bool reindexFile(WorkspaceIndex& index, IndexStore* store, const std::string& path) {
  if (!index.refreshFromDisk(path)) return false;
  if (store != nullptr) {
    auto parsed = index.file(path);
    auto stamp = index.stamp(path);
    if (parsed && stamp)
      store->write({{path, *stamp, serialize(*parsed)}}, {});
    else
      store->write({}, {path});
  }
  return true;
}

}  // namespace korvo::index
