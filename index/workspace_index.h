#pragma once
// The workspace index: the parsed form of every source and include file of
// the workspace folders and include folders, the names they declare, and the
// preprocessor's view of a file (which #defines hold at a line, which lines
// an #ifdef leaves out), computed the way the compile's preprocessor does:
// the same include search and the same #defines.
//
// One object may be used from several threads at once: the background
// indexer fills it while requests read it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "source_model.h"

namespace korvo::index {

// When a file on disk was last seen: it is read again when either differs.
struct FileStamp {
  std::int64_t modifiedNs = 0;
  std::int64_t size = -1;
  bool operator==(const FileStamp& o) const { return modifiedNs == o.modifiedNs && size == o.size; }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// The stamp of a regular file, or nullopt.
std::optional<FileStamp> stampOf(const std::string& path);

// What the compile uses, as the navigation needs it.
struct IndexSettings {
  std::vector<std::string> roots;  // the workspace folders
  std::string includeList;         // ";"-separated include folders, as the compile takes them
  std::string workingFolder;       // what relative include folders are relative to
  // The macros the preprocessor starts with: NAME or NAME=VALUE.
  std::vector<std::string> defines;
};

// Source files (the extensions the compile selects) and include files.
bool isSourceFile(const std::string& path);
bool isIncludeFile(const std::string& path);

enum class SymbolWhat : std::uint8_t { kFunction, kClass, kDefine };

// A declaration found in the index; `file` keeps the parsed file alive.
struct SymbolHit {
  std::string path;
  std::shared_ptr<const ParsedFile> file;
  SymbolWhat what = SymbolWhat::kFunction;
  std::size_t item = 0;  // index into functions, classes or directives

  const Function& function() const { return file->functions[item]; }
  const Class& cls() const { return file->classes[item]; }
  const Directive& define() const { return file->directives[item]; }
  std::string name() const;
  Span nameSpan() const;
};

// A #define in effect, and where it was made.
struct MacroSite {
  std::string name;
  std::string value;
  std::string path;  // empty for the ones the compile hands in
  Span at;
  std::vector<Condition> branch;
};

struct PreprocessorView {
  // The macros in effect, by exact name (the preprocessor's own comparison).
  std::map<std::string, MacroSite> macros;
  // Line ranges (first, last) of the file that an #ifdef leaves out.
  std::vector<std::pair<int, int>> inactive;
};

struct Location {
  std::string path;
  Span span;
  bool operator==(const Location& o) const { return path == o.path && span == o.span; }
};

class WorkspaceIndex {
 public:
  explicit WorkspaceIndex(IndexSettings settings);

  const IndexSettings& settings() const { return settings_; }

  // Puts in (or replaces) a file's parsed form.
  void put(const std::string& path, std::shared_ptr<const ParsedFile> parsed, FileStamp stamp,
           bool fromEditor);
  void remove(const std::string& path);
  // Lets the disk decide again for a file the editor held.
  void releaseEditor(const std::string& path);
  std::shared_ptr<const ParsedFile> file(const std::string& path) const;
  // The parsed file, read from disk and put in when it is not in the index
  // yet (an include file outside the indexed folders) or changed on disk.
  std::shared_ptr<const ParsedFile> fileOrLoad(const std::string& path);
  std::optional<FileStamp> stamp(const std::string& path) const;
  bool heldByEditor(const std::string& path) const;
  std::vector<std::string> paths() const;
  std::size_t size() const;

  // Reads the file from disk when its stamp changed (or it is new); removes
  // it when it is gone. True when the index changed.
  bool refreshFromDisk(const std::string& path);

  // Declarations named `name` (any case); a user function also answers to
  // U_name. Static functions only for `fromPath`.
  std::vector<SymbolHit> declarations(const std::string& name, const std::string& fromPath) const;
  // Fuzzy, case-insensitive, best first, at most `limit`.
  std::vector<SymbolHit> search(const std::string& query, std::size_t limit) const;
  // Functions and classes whose name (or U_name) starts with `prefix`, any case.
  std::vector<SymbolHit> withPrefix(const std::string& prefix, const std::string& fromPath,
                                    std::size_t limit, bool* more) const;
  // Where the names (lower case) occur; only in `onlyPath` when it is set,
  // only within the lines [firstLine, lastLine] when those are >= 0.
  std::vector<Location> occurrences(const std::vector<std::string>& lowerNames,
                                    const std::string& onlyPath = {}, int firstLine = -1,
                                    int lastLine = -1) const;

  // The include folders of a source, as the compile's preprocessor gets them.
  std::vector<std::string> includeFolders(const std::string& sourcePath) const;
  // Finds an include file as the preprocessor does; empty when none.
  std::string resolveInclude(const std::string& name, const std::string& includerFolder,
                             const std::vector<std::string>& folders);
  // Forgets the include files found so far (files were made or deleted).
  void forgetIncludeSearches();
  // The preprocessor's view of `path` before line `stopLine` (the whole file
  // when negative), following its includes.
  PreprocessorView preprocess(const std::string& path, int stopLine);

 private:
  struct Entry {
    std::uint32_t id = 0;
    std::shared_ptr<const ParsedFile> parsed;
    FileStamp stamp;
    bool fromEditor = false;
  };
  struct SymbolRef {
    std::uint32_t file;
    std::uint32_t item;
    SymbolWhat what;
  };

  void unlink(const std::string& path, const Entry& entry);
  void link(const std::string& path, const Entry& entry);
  SymbolHit hit(const SymbolRef& ref) const;
  void walk(const std::string& path, const ParsedFile& parsed, int depth, int stopLine,
            const std::vector<std::string>& folders, PreprocessorView& view, bool root,
            std::vector<std::string>& stack);

  IndexSettings settings_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> files_;
  std::vector<std::string> pathsById_;
  std::vector<const Entry*> entriesById_;  // null once removed
  // By lower-case name, in order, so that a prefix is one range.
  std::map<std::string, std::vector<SymbolRef>> symbols_;
  std::uint32_t nextId_ = 0;

  std::mutex includeMutex_;
  std::unordered_map<std::string, std::string> includeSearches_;
};

// How well `name` matches `query` (lower case both); lower is better, -1 none.
int fuzzyScore(const std::string& lowerQuery, const std::string& lowerName);

}  // namespace korvo::index
