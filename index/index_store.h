#pragma once
// The index kept between sessions: one SQLite file per set of workspace
// folders in the cache folder, beside the build records and under the same
// rules (the folder 0700, the files 0600 and this user's own). It holds each
// file's parsed form with the stamp it was read at, so that a start on an
// unchanged workspace parses nothing.
//
// The store never fails its caller: one that cannot be used has a problem()
// in words, finds nothing and keeps nothing, which costs a full parse.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source_model.h"
#include "workspace_index.h"

struct sqlite3;

namespace korvo::index {

constexpr int kStoreVersion = 1;

// The parsed form as bytes, and back; nullopt for bytes it cannot read.
std::string serialize(const ParsedFile& file);
std::optional<ParsedFile> deserialize(const std::string& bytes);

// "<digest of the folders>.index.v<version>.sqlite"
std::string storeFileName(const std::vector<std::string>& roots);

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

class IndexStore {
 public:
  struct Row {
    std::string path;
    FileStamp stamp;
    std::string data;
  };

  // Opens (or makes) the store of `roots` in the cache folder.
  static std::unique_ptr<IndexStore> openInCacheFolder(const EnvironmentLookup& lookup,
                                                       const std::vector<std::string>& roots);
  static std::unique_ptr<IndexStore> open(const std::string& folder,
                                          const std::vector<std::string>& roots);
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  bool usable() const { return db_ != nullptr; }
  const std::string& problem() const { return problem_; }
  const std::string& file() const { return file_; }

  // Every row; empty when not usable.
  std::vector<Row> readAll();
  // Writes rows and removes paths, in one transaction. False (and the store
  // unusable from then on) when the write fails.
  bool write(const std::vector<Row>& rows, const std::vector<std::string>& removed);

 private:
  IndexStore() = default;
  void fail(const std::string& why);

  sqlite3* db_ = nullptr;
  std::string file_;
  std::string problem_;
};

}  // namespace korvo::index
