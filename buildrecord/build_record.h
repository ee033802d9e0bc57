#pragma once
// The build record of one target (server, port, environment): for every
// program the RPO holds by name, what was compiled into it last from this
// machine (digests of the settings and of
// the bytes sent), the checksum the server was asked about, whether the
// server accepted it, the messages to replay when it is skipped, and the
// files it read with their signatures.
//
// One SQLite file per target in the cache folder, named after a digest of the
// target (no server name, and never a password: nothing secret is handed in).
// The folder is 0700 (a private folder of the user's own inside a shared
// cache folder, see cache_folder.h), the files 0600. Every write is its own transaction in
// WAL mode with a busy timeout, so two command-line runs and a language
// server on one record at once keep it consistent, and a run killed at any
// moment leaves exactly the writes that were committed.
//
// The record never fails its caller: a record that cannot be used (damaged,
// unreadable, of another version, locked by another program for longer than
// the busy timeout) gives a record that is not usable() with the reason in
// problem(), one line; lookups then find nothing and writes do nothing, which
// means a full build. A write that fails turns the record unusable for the
// rest of its life (no skip after a write that may be missing).
//
// One object may be used from several threads at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache_folder.h"
#include "file_signature.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvo::buildrecord {

// What a record is kept for.
struct Target {
  std::string server;
  std::string port;
  std::string environment;
};

// The target as the server tells targets apart: the host name and the
// environment in any letter case, the port as a number. Two spellings of one
// environment are one record.
Target canonicalTarget(const Target& target);

// The key of a program in the record: its name as the server keys its RPO
// (letter case does not count).
std::string programKey(const std::string& name);

// Version of the record's tables; part of the file name too, so another
// version of the client keeps its own file.
constexpr int kSchemaVersion = 3;

// "<digest of the canonical target>.v<version>.sqlite"
std::string recordFileName(const Target& target);

// A message of a compile, replayed under the source's path when it is skipped.
struct ReplayMessage {
  int line = 0;
  int column = 0;
  int type = 0;  // as the report's: 0 error, 1 warning
  std::string text;

  bool operator==(const ReplayMessage& o) const {
    return line == o.line && column == o.column && type == o.type && text == o.text;
  }
};

// Why an entry that was recorded may not be trusted for a skip.
enum class Unconfirmed {
  kNo,              // the compile as recorded is what the RPO holds
  kMovedDuringRun,  // a file it read changed while it was compiled
  kPatchApplied,    // a patch was applied to the environment since
};

// What the record holds for one program of the RPO, under its key.
struct SourceEntry {
  std::string key;             // programKey() of the name
  std::string path;            // the file it was compiled from, as the compile stored it
  std::string compiledFrom;    // that file's absolute path at the time, to name it in words
  std::string name;            // the name the server knows it by
  std::string settingsDigest;  // settingsDigest() of its compile
  std::string keyDigest;       // keyDigest() of the bytes sent
  double checksum = 0;         // the checksum the server was asked about
  bool succeeded = false;      // the server accepted the compile
  std::vector<ReplayMessage> messages;
  // True when `dependencies` are complete (the include scan was resolved);
  // false: only the key digest can tell whether it changed.
  bool dependenciesKnown = false;
  // The source's own file first, then its include files and absent candidates.
  std::vector<Dependency> dependencies;
  Unconfirmed unconfirmed = Unconfirmed::kNo;
};

struct OpenOptions {
  // How long a write (or the opening) waits for another program's lock.
  int busyTimeoutMs = 10000;
  // How long unchangedSince() trusts its last look at the record's version.
  int versionIntervalMs = 10;
};

class BuildRecord {
 public:
  // Opens (making when missing) the record of `target` in `cacheFolder` (or
  // in the private folder privateCacheFolder() picks there). Never
  // fails: see usable() and problem(). A file that is not a database or is
  // damaged is set aside as "<file>.damaged" and a new, empty record started;
  // problem() says so (the build is full either way).
  static std::unique_ptr<BuildRecord> open(const std::string& cacheFolder, const Target& target,
                                           const OpenOptions& options = {});
  // The record of `target` in the cache folder that `lookup` gives
  // (resolveCacheFolder): what every program that compiles into a target
  // opens, so that they all share one record. No cache folder gives a record
  // that is not usable, saying why.
  static std::unique_ptr<BuildRecord> openInCacheFolder(const EnvironmentLookup& lookup,
                                                        const Target& target,
                                                        const OpenOptions& options = {});
  // A record that is never usable: the mode of a run without one. `why` is
  // what problem() says.
  static std::unique_ptr<BuildRecord> none(const std::string& why);
  ~BuildRecord();
  BuildRecord(const BuildRecord&) = delete;
  BuildRecord& operator=(const BuildRecord&) = delete;

  bool usable() const;
  // The first problem met, in one line; empty when none.
  std::string problem() const;
  // The record's file (empty for none()).
  const std::string& file() const { return file_; }

  // The entry of one key; nullopt when there is none or the record is not usable.
  std::optional<SourceEntry> lookup(const std::string& key);
  // Every entry, by key, in one read: for a run that checks many sources.
  // `version` (when given) receives the record's version at that read, for
  // unchangedSince().
  std::unordered_map<std::string, SourceEntry> loadAll(std::int64_t* version = nullptr);
  // Whether the entry read at `version` still stands as it was: true when no
  // other program wrote the record since (a question asked at most once per
  // OpenOptions::versionIntervalMs: a write by another program is seen
  // within that), otherwise when
  // the entry read again has the same path, digests, checksum and outcome.
  // False when the record is not usable. Asked before a skip, so that a
  // compile made meanwhile by another run is never taken for this one's.
  bool unchangedSince(const SourceEntry& loaded, std::int64_t version);

  // The sources whose recorded dependencies hold `includePath` as a file that
  // was read (not an absent candidate), sorted; the paths are compared after
  // lexical normalisation. Empty when none is known or the record is not
  // usable. Only entries whose include scan was resolved count.
  std::vector<std::string> readersOf(const std::string& includePath);

  // Marks the key's entry as not compiled (kept for the reasons it gives).
  // Called before a source is sent, so that a run that ends between the send
  // and the answer never leaves an older success standing.
  bool invalidate(const std::string& key);
  // Marks every entry unconfirmed for `why`: each is compiled again by the
  // next incremental run (a patch replaced programs of the RPO).
  bool unconfirmAll(Unconfirmed why);
  // Stores one acknowledged compile, replacing the key's entry, in one
  // transaction. An entry with succeeded = false is stored as a failure.
  bool record(const SourceEntry& entry);
  // Stores new signatures of dependencies whose bytes did not change
  // (SignatureState::kSameContent), so the next check need not hash them.
  // Only a dependency with the same content digest is updated.
  bool refresh(const std::string& key, const std::vector<Dependency>& refreshed);

 private:
  BuildRecord() = default;
  void disable(const std::string& why);
  bool openFile(const Target& target, const OpenOptions& options);
  // Checks (or makes, 0600) the file and its journal files; empty, or why not.
  std::string prepareFile();
  // Opens the database and checks or makes its tables; the SQLite result
  // code of the first failure, or 0, with the reason in `why`.
  int connect(const Target& target, const OpenOptions& options, std::string& why);
  bool setAside(const std::string& reason);
  // A read met damage that the opening did not see: the file is set aside
  // and a new, empty record started, as on opening.
  void startAfterDamage(const std::string& why);
  bool write(const char* what, const std::function<bool()>& body);
  bool loadDetails(std::unordered_map<std::string, SourceEntry>& entries, const std::string* only);
  // A read of loadDetails failed with `code`: kept with its text; false.
  bool readFailed(int code);
  // The statement of `sql` (a literal: its address is the key), prepared once.
  sqlite3_stmt* prepared(const char* sql);
  // SQLite's data_version: changes when another connection commits.
  std::int64_t dataVersion();
  // Runs a statement without rows; false on an error.
  bool run(const char* sql);

  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  bool usable_ = false;
  std::string problem_;
  std::string file_;
  Target target_;
  OpenOptions options_;
  // The failure of the last read, and its text.
  int readError_ = 0;
  std::string readWhy_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  // The version unchangedSince() last found, and when.
  std::chrono::milliseconds versionInterval_{10};
  std::int64_t versionSeen_ = -1;
  std::chrono::steady_clock::time_point versionSeenAt_{};
};

}  // namespace korvo::buildrecord
