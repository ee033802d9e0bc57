/*
 * Keeps an RPO in one SQLite table whose primary key is the upper-cased name, so lookups ignore
 * letter case while the name column keeps the spelling stored last. Statement wraps a prepared
 * statement with chained binds, row stepping and column reads; it is prepared anew for each call.
 * The one exception is isCompiled, whose statement is prepared once and reset after every use. The
 * constructor either creates the file in WAL mode with its table, or opens an existing file
 * read-only and probes it. putAll groups its puts in one immediate transaction, with an optional
 * date check.
 */
#include "rpo_store.h"

#include <sqlite3.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace korvo::devserver {
namespace {

// Gives the key for every lookup and write: "Prog.prw" and "PROG.PRW" share the key "PROG.PRW".
std::string keyOf(const std::string& name) { return boost::algorithm::to_upper_copy(name); }

// One prepared statement, finalized on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("RPO: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before step().
    check(sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bindBlob(int i, const std::string& s) {
    check(sqlite3_bind_blob64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Statement& bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("RPO: ") + sqlite3_errmsg(db_));
  }
  std::string text(int col) {
    // Reading through column_blob returns the raw bytes of text and blob columns alike, with their
    // exact length and embedded zeros; a null pointer, as for an empty value, gives an empty
    // string.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
  double real(int col) { return sqlite3_column_double(stmt_, col); }

  // Column positions 0 to 4 follow kSelect; only statements built from it may call this.
  RpoObject object() {
    RpoObject o;
    o.name = text(0);
    o.kind = static_cast<ObjectKind>(integer(1));
    o.checksum = static_cast<std::uint32_t>(integer(2));
    o.date = real(3);
    o.content = text(4);
    return o;
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("RPO: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

constexpr const char* kSelect = "SELECT name, kind, checksum, date, content FROM objects";

}  // namespace

RpoStore::RpoStore(const std::string& file, bool create) {
  if (create) boost::filesystem::create_directories(boost::filesystem::path(file).parent_path());
  const int flags = create ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
  // NOMUTEX drops SQLite's per-connection locking, which relies on each RpoStore staying on one
  // thread. sqlite3_open_v2 can leave a handle even when it fails, so the handle is closed before
  // throwing.
  if (sqlite3_open_v2(file.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open RPO " + file + ": " + why);
  }
  // A locked database is waited on for up to 10 s before a statement reports busy.
  sqlite3_busy_timeout(db_, 10000);
  try {
    if (create) {
      // Switching to WAL takes an exclusive lock and does not wait on the busy
      // handler, so two sessions opening the same RPO at once could fail here.
      // The mode is stored in the file: only a new file needs the switch, and a
      // busy answer is retried for a while.
      for (int attempt = 0; journalMode() != "wal"; ++attempt) {
        // 200 attempts with 10 ms pauses bound the wait to about 2 s; the mode is read again
        // before each attempt, so a switch made by another session also ends the loop.
        if (attempt >= 200) throw std::runtime_error("RPO: cannot switch " + file + " to WAL");
        if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // An emulator RPO does not need a disk flush per compiled object.
      exec("PRAGMA synchronous=NORMAL");
      exec(
          "CREATE TABLE IF NOT EXISTS objects ("
          " key TEXT PRIMARY KEY, name TEXT NOT NULL, kind INTEGER NOT NULL,"
          " checksum INTEGER NOT NULL, date REAL NOT NULL, content BLOB NOT NULL)");
    } else {
      Statement probe(db_, "SELECT count(*) FROM objects");  // fails for a file that is no RPO
      // step() throws when the table is missing, and the catch below then closes the handle and
      // rethrows.
      probe.step();
    }
  } catch (...) {
    // A constructor that throws never runs the destructor, so the handle must be closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

RpoStore::~RpoStore() {
  sqlite3_finalize(isCompiled_);
  sqlite3_close(db_);
}

std::string RpoStore::journalMode() {
  Statement st(db_, "PRAGMA journal_mode");
  return st.step() ? st.text(0) : std::string();
}

void RpoStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("RPO: " + why);
  }
}

void RpoStore::put(const RpoObject& o) {
  Statement st(db_,
               "INSERT INTO objects (key, name, kind, checksum, date, content) VALUES (?1, ?2, ?3, "
               "?4, ?5, ?6)"
               " ON CONFLICT(key) DO UPDATE SET name=excluded.name, kind=excluded.kind,"
               " checksum=excluded.checksum, date=excluded.date, content=excluded.content");
  // When the key is already present, every column is overwritten, name included, so storing
  // "prog.prw" over "PROG.PRW" changes the stored spelling.
  st.bind(1, keyOf(o.name))
      .bind(2, o.name)
      .bind(3, static_cast<std::int64_t>(o.kind))
      .bind(4, static_cast<std::int64_t>(o.checksum))
      .bind(5, o.date)
      .bindBlob(6, o.content);
  st.step();
}

bool RpoStore::isCompiled(const std::string& name, std::uint32_t checksum) {
  // Prepared on first use and kept for the store's lifetime; the destructor finalizes it.
  if (isCompiled_ == nullptr &&
      sqlite3_prepare_v2(db_, "SELECT 1 FROM objects WHERE key = ?1 AND checksum = ?2", -1,
                         &isCompiled_, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("RPO: ") + sqlite3_errmsg(db_));
  // Reset on every way out, so that no read stays open between questions.
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } reset{isCompiled_};
  const std::string key = keyOf(name);
  if (sqlite3_bind_text(isCompiled_, 1, key.data(), static_cast<int>(key.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_bind_int64(isCompiled_, 2, static_cast<std::int64_t>(checksum)) != SQLITE_OK)
    throw std::runtime_error(std::string("RPO: ") + sqlite3_errmsg(db_));
  const int rc = sqlite3_step(isCompiled_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw std::runtime_error(std::string("RPO: ") + sqlite3_errmsg(db_));
}

std::optional<RpoObject> RpoStore::get(const std::string& name) {
  Statement st(db_, (std::string(kSelect) + " WHERE key = ?1").c_str());
  st.bind(1, keyOf(name));
  if (!st.step()) return std::nullopt;
  return st.object();
}

std::vector<RpoObject> RpoStore::all() {
  Statement st(db_, (std::string(kSelect) + " ORDER BY key").c_str());
  std::vector<RpoObject> out;
  while (st.step()) out.push_back(st.object());
  return out;
}

bool RpoStore::holdsProgram(const std::string& name) {
  // With an empty name the prefix test would match keys made of a dot and dot-free text, so an
  // empty name is refused first.
  if (name.empty()) return false;
  // substr() keeps LIKE wildcards in the name from matching anything else.
  Statement st(db_,
               "SELECT 1 FROM objects WHERE key = ?1 OR"
               " (substr(key, 1, length(?1) + 1) = ?1 || '.' AND instr(substr(key, length(?1) + "
               "2), '.') = 0)");
  // For name "prog": "PROG" and "PROG.PRW" match; "PROG.X.Y" fails the second-dot test and
  // "PROGRAM.PRW" fails the prefix test.
  st.bind(1, keyOf(name));
  return st.step();
}

void RpoStore::vacuum() { exec("VACUUM"); }

std::string RpoStore::putAll(const std::vector<RpoObject>& objects, bool force) {
  // IMMEDIATE takes the write lock at the start, so no other writer comes between the date checks
  // and the writes.
  exec("BEGIN IMMEDIATE");
  try {
    for (const auto& o : objects) {
      if (!force) {
        // get() runs inside the open transaction, so a later duplicate name is compared with the
        // copy put earlier in the same call.
        const auto stored = get(o.name);
        if (stored && stored->date > o.date) {
          // Rolled back before returning, so none of the objects already put stay stored.
          exec("ROLLBACK");
          return "the RPO holds a newer " + stored->name + " than the patch";
        }
      }
      put(o);
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return "";
}

}  // namespace korvo::devserver
