#pragma once
// Fills a workspace index: every source and include file below the workspace
// folders and the include folders, each taken from the store when its stamp
// is the one stored, parsed otherwise; what was parsed is written back.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "index_store.h"
#include "workspace_index.h"

namespace korvo::index {

struct IndexCounts {
  std::size_t files = 0;      // in the index at the end
  std::size_t fromStore = 0;  // taken from the store unchanged
  std::size_t parsed = 0;     // read and parsed
  std::size_t removed = 0;    // in the store, gone from the disk
  bool cancelled = false;
};

// Bounds of the walk over the folders: entries looked at, files indexed.
constexpr std::size_t kMaxWalkedEntries = 2000000;
constexpr std::size_t kMaxIndexedFiles = 200000;

// The files the index covers, sorted: sources and include files below the
// folders (hidden folders and links to folders are not followed), within the
// bounds above.
std::vector<std::string> listIndexedFiles(const std::vector<std::string>& folders);

// The folders listIndexedFiles walks for `settings`: the workspace folders
// and the include folders.
std::vector<std::string> indexedFolders(const IndexSettings& settings);

// (done, total) now and then, from the calling thread.
using IndexProgress = std::function<void(std::size_t done, std::size_t total)>;

IndexCounts buildIndex(WorkspaceIndex& index, IndexStore* store, const IndexProgress& progress,
                       const std::atomic<bool>* cancel);

// Reads one file again (it changed on disk, or was made or deleted) and keeps
// the store in step. True when the index changed.
bool reindexFile(WorkspaceIndex& index, IndexStore* store, const std::string& path);

}  // namespace korvo::index
