#include "build_record.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cache_folder.h"
#include "fd.h"

namespace fs = std::filesystem;

namespace korvo::buildrecord {

namespace {

// PRAGMA application_id of a build record ("PXBR").
constexpr int kApplicationId = 0x50584252;

const char kSchema[] =
    "CREATE TABLE target(server TEXT NOT NULL, port TEXT NOT NULL, environment TEXT NOT NULL);"
    "CREATE TABLE sources(key TEXT PRIMARY KEY, path TEXT NOT NULL, compiled_from TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " settings_digest TEXT NOT NULL, key_digest TEXT NOT NULL, checksum REAL NOT NULL,"
    " succeeded INTEGER NOT NULL, dependencies_known INTEGER NOT NULL,"
    " unconfirmed INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE dependencies(source TEXT NOT NULL, position INTEGER NOT NULL, path TEXT NOT NULL,"
    " present INTEGER NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " ctime_ns INTEGER NOT NULL, content_hash TEXT NOT NULL, racy INTEGER NOT NULL,"
    " PRIMARY KEY(source, position)) WITHOUT ROWID;"
    "CREATE TABLE messages(source TEXT NOT NULL, position INTEGER NOT NULL, line_no INTEGER NOT "
    "NULL,"
    " column_no INTEGER NOT NULL, type INTEGER NOT NULL, text TEXT NOT NULL,"
    " PRIMARY KEY(source, position)) WITHOUT ROWID;";

// One prepared statement: finalized with the object, or, when borrowed from
// the record's cache, reset for its next use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : owned_(true) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  explicit Statement(sqlite3_stmt* cached) : stmt_(cached), owned_(false) {
    if (stmt_ == nullptr) rc_ = SQLITE_ERROR;
  }
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  int code() const { return rc_; }

  Statement& bind(int i, const std::string& text) {
    if (ok())
      rc_ =
          sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t value) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  Statement& bind(int i, double value) {
    if (ok()) rc_ = sqlite3_bind_double(stmt_, i, value);
    return *this;
  }
  // True while a row is there; false at the end or on an error (see ok()).
  bool step() {
    if (!ok()) return false;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows.
  bool run() {
    step();
    return rc_ == SQLITE_DONE;
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    rc_ = SQLITE_OK;
  }
  std::string text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p == nullptr ? std::string()
                        : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
  double real(int i) const { return sqlite3_column_double(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_;
  int rc_ = SQLITE_OK;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string message(sqlite3* db) { return db == nullptr ? "out of memory" : sqlite3_errmsg(db); }

// An integer pragma's value; false on an error.
bool pragmaValue(sqlite3* db, const char* sql, std::int64_t& value) {
  Statement s(db, sql);
  if (!s.step()) return false;
  value = s.integer(0);
  return true;
}

bool isDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool isLock(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string asciiUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

Target canonicalTarget(const Target& target) {
  Target canonical;
  canonical.server = asciiLower(target.server);
  // "05000" and "5000" are one port; anything else is kept as it is.
  const std::size_t digits = target.port.find_first_not_of("0123456789");
  if (!target.port.empty() && digits == std::string::npos) {
    const std::size_t first = target.port.find_first_not_of('0');
    canonical.port = first == std::string::npos ? "0" : target.port.substr(first);
  } else {
    canonical.port = target.port;
  }
  canonical.environment = asciiUpper(target.environment);
  return canonical;
}

std::string programKey(const std::string& name) { return asciiUpper(name); }

std::string recordFileName(const Target& given) {
  const Target target = canonicalTarget(given);
  const std::string digest = FieldDigest()
                                 .add("target 2")
                                 .add(target.server)
                                 .add(target.port)
                                 .add(target.environment)
                                 .hex();
  return digest.substr(0, 32) + ".v" + std::to_string(kSchemaVersion) + ".sqlite";
}

std::unique_ptr<BuildRecord> BuildRecord::none(const std::string& why) {
  std::unique_ptr<BuildRecord> record(new BuildRecord);
  record->problem_ = why;
  return record;
}

std::unique_ptr<BuildRecord> BuildRecord::open(const std::string& cacheFolder, const Target& target,
                                               const OpenOptions& options) {
  std::unique_ptr<BuildRecord> record(new BuildRecord);
  std::string why;
  const std::string folder = privateCacheFolder(cacheFolder, why);
  if (folder.empty()) {
    record->problem_ = "build record not used: " + why;
    return record;
  }
  record->file_ = (fs::path(folder) / recordFileName(target)).string();
  record->openFile(target, options);
  return record;
}

std::unique_ptr<BuildRecord> BuildRecord::openInCacheFolder(const EnvironmentLookup& lookup,
                                                            const Target& target,
                                                            const OpenOptions& options) {
  std::string why;
  const std::string folder = resolveCacheFolder(lookup, &why);
  if (folder.empty()) return none("build record not used: " + why);
  return open(folder, target, options);
}

BuildRecord::~BuildRecord() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

sqlite3_stmt* BuildRecord::prepared(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
    return nullptr;
  statements_.emplace(sql, stmt);
  return stmt;
}

bool BuildRecord::run(const char* sql) { return Statement(prepared(sql)).run(); }

bool BuildRecord::openFile(const Target& target, const OpenOptions& options) {
  target_ = target;
  options_ = options;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string why = prepareFile();
    if (!why.empty()) {
      problem_ = "build record not used: " + why;
      return false;
    }
    const int rc = connect(target, options, why);
    if (rc == SQLITE_OK) {
      usable_ = true;
      return true;
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
    if (isLock(rc)) {
      problem_ = "build record not used: " + file_ + " is locked by another program (waited " +
                 std::to_string(options.busyTimeoutMs) + " ms)";
      return false;
    }
    if (!isDamage(rc) || attempt > 0) {
      problem_ = "build record not used: " + file_ + ": " + why;
      return false;
    }
    if (!setAside(why)) return false;
  }
  return false;
}

std::string BuildRecord::prepareFile() { return preparePrivateDatabase(file_); }

int BuildRecord::connect(const Target& given, const OpenOptions& options, std::string& why) {
  const Target target = canonicalTarget(given);
  int rc =
      sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  const auto failed = [&](int code) {
    why = message(db_);
    return code == SQLITE_OK ? SQLITE_ERROR : code;
  };
  if (rc != SQLITE_OK) return failed(rc);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busyTimeoutMs);
  versionInterval_ = std::chrono::milliseconds(options.versionIntervalMs);

  // Switching to WAL takes a lock that the busy handler does not always wait
  // for, and while another program holds it the old mode is answered instead
  // of an error: wait here up to the same limit.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busyTimeoutMs);
  for (;;) {
    Statement mode(db_, "PRAGMA journal_mode=WAL");
    const bool answered = mode.step();
    if (answered && mode.text(0) == "wal") break;
    if (!answered && !isLock(mode.code())) return failed(mode.code());
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!answered) return failed(mode.code());
      why = "cannot use a write-ahead log (journal mode " + mode.text(0) + ")";
      return SQLITE_BUSY;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A commit reaches the log before it returns; the log reaches the file at
  // checkpoints. A killed program loses nothing committed.
  if (!exec(db_, "PRAGMA synchronous=NORMAL")) return failed(sqlite3_errcode(db_));

  std::int64_t application = 0, version = 0;
  if (!pragmaValue(db_, "PRAGMA application_id", application) ||
      !pragmaValue(db_, "PRAGMA user_version", version))
    return failed(sqlite3_errcode(db_));
  if (application == 0 && version == 0) {
    // New (or being made by another program right now): make the tables
    // under the write lock, unless the other program did.
    if (!exec(db_, "BEGIN IMMEDIATE")) return failed(sqlite3_errcode(db_));
    std::int64_t tables = 0;
    bool ok = pragmaValue(db_, "PRAGMA application_id", application) &&
              pragmaValue(db_, "SELECT count(*) FROM sqlite_schema", tables);
    if (ok && application == 0 && tables == 0) {
      const std::string pragmas = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                  ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
      ok = exec(db_, kSchema) && exec(db_, pragmas.c_str());
      Statement insert(db_, "INSERT INTO target(server, port, environment) VALUES(?, ?, ?)");
      ok = ok &&
           insert.bind(1, target.server).bind(2, target.port).bind(3, target.environment).run();
    }
    const int code = sqlite3_errcode(db_);
    if (!ok || !exec(db_, "COMMIT")) {
      const int rc2 = failed(ok ? sqlite3_errcode(db_) : code);
      exec(db_, "ROLLBACK");
      return rc2;
    }
    if (!pragmaValue(db_, "PRAGMA application_id", application) ||
        !pragmaValue(db_, "PRAGMA user_version", version))
      return failed(sqlite3_errcode(db_));
  }
  if (application != kApplicationId) {
    why = "not a build record of this client";
    return SQLITE_ERROR;
  }
  if (version != kSchemaVersion) {
    why = "a build record of version " + std::to_string(version) + "; this client reads version " +
          std::to_string(kSchemaVersion);
    return SQLITE_ERROR;
  }
  // No integrity check of the whole file here: damage that the first pages
  // do not show makes the read that meets it fail with SQLITE_CORRUPT, and
  // the record is set aside then (startAfterDamage), before an entry is used.
  Statement owner(db_, "SELECT server, port, environment FROM target");
  if (!owner.step()) {
    if (!owner.ok()) return failed(owner.code());
    why = "damaged (no target)";
    return SQLITE_CORRUPT;
  }
  if (owner.text(0) != target.server || owner.text(1) != target.port ||
      owner.text(2) != target.environment) {
    why = "the record of another target (" + owner.text(0) + ":" + owner.text(1) + ", " +
          owner.text(2) + ")";
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

bool BuildRecord::setAside(const std::string& reason) {
  const std::string aside = file_ + ".damaged";
  // The journal files go too: a new database must never meet an old log.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string from = file_ + suffix;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      problem_ = "build record not used: " + file_ + " is damaged (" + reason +
                 ") and cannot be set aside: " + std::strerror(errno);
      return false;
    }
  }
  if (::rename(file_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    problem_ = "build record not used: " + file_ + " is damaged (" + reason +
               ") and cannot be set aside: " + std::strerror(errno);
    return false;
  }
  problem_ = "build record " + file_ + " was damaged (" + reason + "); it was set aside as " +
             aside + " and a new one started";
  return true;
}

bool BuildRecord::usable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usable_;
}

std::string BuildRecord::problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

void BuildRecord::disable(const std::string& why) {
  usable_ = false;
  if (problem_.empty()) problem_ = "build record " + file_ + " not used any more: " + why;
}

bool BuildRecord::loadDetails(std::unordered_map<std::string, SourceEntry>& entries,
                              const std::string* only) {
  const char* sourcesSql = only != nullptr
                               ? "SELECT key, path, name, settings_digest, key_digest, checksum,"
                                 " succeeded, dependencies_known, unconfirmed, compiled_from"
                                 " FROM sources WHERE key = ?"
                               : "SELECT key, path, name, settings_digest, key_digest, checksum,"
                                 " succeeded, dependencies_known, unconfirmed, compiled_from"
                                 " FROM sources";
  Statement sources(prepared(sourcesSql));
  if (only != nullptr) sources.bind(1, *only);
  while (sources.step()) {
    SourceEntry e;
    e.key = sources.text(0);
    e.path = sources.text(1);
    e.name = sources.text(2);
    e.settingsDigest = sources.text(3);
    e.keyDigest = sources.text(4);
    e.checksum = sources.real(5);
    e.succeeded = sources.integer(6) != 0;
    e.dependenciesKnown = sources.integer(7) != 0;
    switch (sources.integer(8)) {
      case 0:
        e.unconfirmed = Unconfirmed::kNo;
        break;
      case 2:
        e.unconfirmed = Unconfirmed::kPatchApplied;
        break;
      default:
        e.unconfirmed = Unconfirmed::kMovedDuringRun;
        break;
    }
    e.compiledFrom = sources.text(9);
    std::string key = e.key;
    entries.emplace(std::move(key), std::move(e));
  }
  if (sources.code() != SQLITE_DONE) return readFailed(sources.code());
  if (entries.empty()) return true;

  const char* depsSql = only != nullptr ? "SELECT source, path, present, size, mtime_ns, ctime_ns, "
                                          "content_hash, racy, device, inode FROM dependencies"
                                          " WHERE source = ? ORDER BY position"
                                        : "SELECT source, path, present, size, mtime_ns, ctime_ns, "
                                          "content_hash, racy, device, inode FROM dependencies"
                                          " ORDER BY source, position";
  Statement deps(prepared(depsSql));
  if (only != nullptr) deps.bind(1, *only);
  SourceEntry* current = nullptr;
  std::string currentPath;
  while (deps.step()) {
    std::string source = deps.text(0);
    if (current == nullptr || source != currentPath) {
      auto it = entries.find(source);
      current = it == entries.end() ? nullptr : &it->second;
      currentPath = std::move(source);
      if (current == nullptr) continue;
    }
    Dependency d;
    d.path = deps.text(1);
    d.signature.present = deps.integer(2) != 0;
    d.signature.size = deps.integer(3);
    d.signature.mtimeNs = deps.integer(4);
    d.signature.ctimeNs = deps.integer(5);
    d.signature.contentHash = deps.text(6);
    d.signature.racy = deps.integer(7) != 0;
    d.signature.device = deps.integer(8);
    d.signature.inode = deps.integer(9);
    current->dependencies.push_back(std::move(d));
  }
  if (deps.code() != SQLITE_DONE) return readFailed(deps.code());

  const char* messagesSql =
      only != nullptr
          ? "SELECT source, line_no, column_no, type, text FROM messages WHERE source = ? ORDER BY "
            "position"
          : "SELECT source, line_no, column_no, type, text FROM messages ORDER BY source, position";
  Statement messages(prepared(messagesSql));
  if (only != nullptr) messages.bind(1, *only);
  while (messages.step()) {
    auto it = entries.find(messages.text(0));
    if (it == entries.end()) continue;
    it->second.messages.push_back(
        ReplayMessage{static_cast<int>(messages.integer(1)), static_cast<int>(messages.integer(2)),
                      static_cast<int>(messages.integer(3)), messages.text(4)});
  }
  if (messages.code() != SQLITE_DONE) return readFailed(messages.code());
  return true;
}

bool BuildRecord::readFailed(int code) {
  // Taken before the statement is reset, which clears the connection's error.
  readError_ = code;
  readWhy_ = message(db_);
  return false;
}

std::optional<SourceEntry> BuildRecord::lookup(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!usable_) return std::nullopt;
  std::unordered_map<std::string, SourceEntry> found;
  // One read transaction: the entry and its details from one moment.
  readError_ = SQLITE_OK;
  bool ok = run("BEGIN") && loadDetails(found, &key);
  if (!ok) {
    const int code = readError_ != SQLITE_OK ? readError_ : sqlite3_extended_errcode(db_);
    const std::string why = readError_ != SQLITE_OK ? readWhy_ : message(db_);
    run("ROLLBACK");
    if (isDamage(code))
      startAfterDamage(why);
    else
      disable("cannot read it: " + why);
    return std::nullopt;
  }
  run("COMMIT");
  auto it = found.find(key);
  if (it == found.end()) return std::nullopt;
  return std::move(it->second);
}

std::int64_t BuildRecord::dataVersion() {
  sqlite3_stmt* st = prepared("PRAGMA data_version");
  if (st == nullptr) return -1;
  const std::int64_t version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_reset(st);
  return version;
}

bool BuildRecord::unchangedSince(const SourceEntry& loaded, std::int64_t version) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!usable_) return false;
    if (version >= 0) {
      // The question takes a read lock on the file: asked once per interval,
      // not once for each of thousands of skips in a row.
      const auto now = std::chrono::steady_clock::now();
      if (versionSeen_ == version && now - versionSeenAt_ < versionInterval_) return true;
      if (dataVersion() == version) {
        versionSeen_ = version;
        versionSeenAt_ = now;
        return true;
      }
    }
  }
  const std::optional<SourceEntry> now = lookup(loaded.key);
  return now && now->succeeded == loaded.succeeded && now->unconfirmed == loaded.unconfirmed &&
         now->path == loaded.path && now->keyDigest == loaded.keyDigest &&
         now->settingsDigest == loaded.settingsDigest && now->checksum == loaded.checksum;
}

void BuildRecord::startAfterDamage(const std::string& why) {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  usable_ = false;
  versionSeen_ = -1;
  if (!setAside(why)) return;
  const std::string setAsideProblem = problem_;
  if (openFile(target_, options_)) problem_ = setAsideProblem;
}

std::unordered_map<std::string, SourceEntry> BuildRecord::loadAll(std::int64_t* version) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unordered_map<std::string, SourceEntry> all;
  if (version != nullptr) *version = -1;
  if (!usable_) return all;
  readError_ = SQLITE_OK;
  bool ok = run("BEGIN") && loadDetails(all, nullptr);
  // Read inside the transaction: the version of what was loaded.
  if (ok && version != nullptr) *version = dataVersion();
  if (!ok) {
    const int code = readError_ != SQLITE_OK ? readError_ : sqlite3_extended_errcode(db_);
    const std::string why = readError_ != SQLITE_OK ? readWhy_ : message(db_);
    run("ROLLBACK");
    all.clear();
    if (isDamage(code)) {
      // Nothing of it is trusted: a full build, recorded in a new record.
      startAfterDamage(why);
      if (usable_ && version != nullptr) *version = dataVersion();
    } else {
      disable("cannot read it: " + why);
    }
    return all;
  }
  run("COMMIT");
  return all;
}

namespace {

// The absolute form of a path an entry stores: relative ones lie below the
// root the entry was recorded under, which its absolute `compiled_from` shows
// (that path, less the stored relative one). Empty when it cannot be told.
std::string absoluteInEntry(const std::string& stored, const SourceEntry& entry) {
  if (stored.empty() || stored[0] == '/') return stored;
  const std::string& from = entry.compiledFrom;
  if (entry.path.empty() || entry.path[0] == '/' || from.size() <= entry.path.size()) return {};
  const std::size_t cut = from.size() - entry.path.size();
  if (from.compare(cut, std::string::npos, entry.path) != 0 || from[cut - 1] != '/') return {};
  const std::string root = cut == 1 ? std::string("/") : from.substr(0, cut - 1);
  if (stored == ".") return root;
  return root.back() == '/' ? root + stored : root + "/" + stored;
}

}  // namespace

std::vector<std::string> BuildRecord::readersOf(const std::string& includePath) {
  const std::string wanted = std::filesystem::path(includePath).lexically_normal().string();
  std::vector<std::string> readers;
  for (const auto& [key, entry] : loadAll()) {
    if (!entry.dependenciesKnown) continue;
    // The first dependency is the source's own file.
    for (std::size_t i = 1; i < entry.dependencies.size(); ++i) {
      const Dependency& d = entry.dependencies[i];
      if (!d.signature.present) continue;
      const std::string path = absoluteInEntry(d.path, entry);
      if (!path.empty() && std::filesystem::path(path).lexically_normal().string() == wanted) {
        const std::string source = absoluteInEntry(entry.path, entry);
        if (!source.empty()) readers.push_back(source);
        break;
      }
    }
  }
  std::sort(readers.begin(), readers.end());
  return readers;
}

bool BuildRecord::write(const char* what, const std::function<bool()>& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!usable_) return false;
  if (run("BEGIN IMMEDIATE") && body() && run("COMMIT")) return true;
  const std::string why = message(db_);
  run("ROLLBACK");
  disable(std::string("cannot ") + what + ": " + why);
  return false;
}

bool BuildRecord::invalidate(const std::string& key) {
  return write("mark a compile as started", [&] {
    return Statement(prepared("UPDATE sources SET succeeded = 0 WHERE key = ?")).bind(1, key).run();
  });
}

namespace {

std::int64_t unconfirmedCode(Unconfirmed why) {
  switch (why) {
    case Unconfirmed::kNo:
      return 0;
    case Unconfirmed::kMovedDuringRun:
      return 1;
    case Unconfirmed::kPatchApplied:
      return 2;
  }
  return 1;
}

}  // namespace

bool BuildRecord::unconfirmAll(Unconfirmed why) {
  return write("mark the entries unconfirmed", [&] {
    return Statement(prepared("UPDATE sources SET unconfirmed = ?"))
        .bind(1, unconfirmedCode(why))
        .run();
  });
}

bool BuildRecord::record(const SourceEntry& entry) {
  return write("record a compile", [&] {
    if (!Statement(prepared("DELETE FROM dependencies WHERE source = ?"))
             .bind(1, entry.key)
             .run() ||
        !Statement(prepared("DELETE FROM messages WHERE source = ?")).bind(1, entry.key).run())
      return false;
    Statement source(prepared(
        "INSERT OR REPLACE INTO sources(key, path, name, settings_digest, key_digest, checksum,"
        " succeeded, dependencies_known, unconfirmed, compiled_from)"
        " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    source.bind(1, entry.key)
        .bind(2, entry.path)
        .bind(3, entry.name)
        .bind(4, entry.settingsDigest)
        .bind(5, entry.keyDigest)
        .bind(6, entry.checksum)
        .bind(7, std::int64_t{entry.succeeded ? 1 : 0})
        .bind(8, std::int64_t{entry.dependenciesKnown ? 1 : 0})
        .bind(9, unconfirmedCode(entry.unconfirmed))
        .bind(10, entry.compiledFrom);
    if (!source.run()) return false;
    Statement dep(prepared(
        "INSERT INTO dependencies(source, position, path, present, size, mtime_ns, ctime_ns,"
        " content_hash, racy, device, inode) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    std::int64_t position = 0;
    for (const Dependency& d : entry.dependencies) {
      dep.reset();
      dep.bind(1, entry.key)
          .bind(2, position++)
          .bind(3, d.path)
          .bind(4, std::int64_t{d.signature.present ? 1 : 0})
          .bind(5, d.signature.size)
          .bind(6, d.signature.mtimeNs)
          .bind(7, d.signature.ctimeNs)
          .bind(8, d.signature.contentHash)
          .bind(9, std::int64_t{d.signature.racy ? 1 : 0})
          .bind(10, d.signature.device)
          .bind(11, d.signature.inode);
      if (!dep.run()) return false;
    }
    Statement msg(
        prepared("INSERT INTO messages(source, position, line_no, column_no, type, text)"
                 " VALUES(?, ?, ?, ?, ?, ?)"));
    position = 0;
    for (const ReplayMessage& m : entry.messages) {
      msg.reset();
      msg.bind(1, entry.key)
          .bind(2, position++)
          .bind(3, std::int64_t{m.line})
          .bind(4, std::int64_t{m.column})
          .bind(5, std::int64_t{m.type})
          .bind(6, m.text);
      if (!msg.run()) return false;
    }
    return true;
  });
}

bool BuildRecord::refresh(const std::string& key, const std::vector<Dependency>& refreshed) {
  if (refreshed.empty()) return true;
  return write("refresh signatures", [&] {
    Statement update(
        prepared("UPDATE dependencies SET size = ?, mtime_ns = ?, ctime_ns = ?, racy = ?,"
                 " device = ?, inode = ?"
                 " WHERE source = ? AND path = ? AND present = 1 AND content_hash = ?"));
    for (const Dependency& d : refreshed) {
      update.reset();
      update.bind(1, d.signature.size)
          .bind(2, d.signature.mtimeNs)
          .bind(3, d.signature.ctimeNs)
          .bind(4, std::int64_t{d.signature.racy ? 1 : 0})
          .bind(5, d.signature.device)
          .bind(6, d.signature.inode)
          .bind(7, key)
          .bind(8, d.path)
          .bind(9, d.signature.contentHash);
      if (!update.run()) return false;
    }
    return true;
  });
}

}  // namespace korvo::buildrecord
