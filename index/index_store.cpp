#include "index_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "cache_folder.h"
#include "file_signature.h"

namespace fs = std::filesystem;

namespace korvo::index {

namespace {

// 'PXIX': marks the file as this client's index.
constexpr int kApplicationId = 0x50584958;

const char* const kSchema =
    "CREATE TABLE file(path TEXT PRIMARY KEY, modified INTEGER NOT NULL, size INTEGER NOT NULL,"
    " data BLOB NOT NULL) WITHOUT ROWID;";

// Little-endian variable-length integers and length-prefixed strings.
class Writer {
 public:
  void u(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void i(std::int64_t v) { u(static_cast<std::uint64_t>((v << 1) ^ (v >> 63))); }
  void s(const std::string& text) {
    u(text.size());
    out_ += text;
  }
  void pos(const Position& p) {
    i(p.line);
    i(p.column);
  }
  void span(const Span& sp) {
    pos(sp.start);
    pos(sp.end);
  }
  void branch(const std::vector<Condition>& b) {
    u(b.size());
    for (const auto& c : b) {
      s(c.name);
      u(c.defined ? 1 : 0);
    }
  }
  void vars(const std::vector<Variable>& vs) {
    u(vs.size());
    for (const auto& v : vs) {
      s(v.name);
      pos(v.at);
      u(v.parameter ? 1 : 0);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  bool ok() const { return ok_; }
  std::uint64_t u() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= in_.size()) {
        ok_ = false;
        return 0;
      }
      const auto b = static_cast<unsigned char>(in_[at_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok_ = false;
    return 0;
  }
  std::int64_t i() {
    const std::uint64_t v = u();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  int n() { return static_cast<int>(i()); }
  // A count, bounded by the bytes left so that damage cannot ask for much memory.
  std::size_t count() {
    const std::uint64_t v = u();
    if (v > in_.size() - at_) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::size_t>(v);
  }
  std::string s() {
    const std::size_t length = count();
    if (!ok_) return {};
    std::string text = in_.substr(at_, length);
    at_ += length;
    return text;
  }
  Position pos() {
    Position p;
    p.line = n();
    p.column = n();
    return p;
  }
  Span span() {
    Span sp;
    sp.start = pos();
    sp.end = pos();
    return sp;
  }
  std::vector<Condition> branch() {
    std::vector<Condition> b(count());
    for (auto& c : b) {
      c.name = s();
      c.defined = u() != 0;
    }
    return b;
  }
  std::vector<Variable> vars() {
    std::vector<Variable> vs(count());
    for (auto& v : vs) {
      v.name = s();
      v.at = pos();
      v.parameter = u() != 0;
    }
    return vs;
  }
  bool atEnd() const { return at_ == in_.size(); }

 private:
  const std::string& in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

constexpr std::uint64_t kFormat = 1;

}  // namespace

std::string serialize(const ParsedFile& f) {
  Writer w;
  w.u(kFormat);
  w.i(f.lineCount);
  w.u(f.functions.size());
  for (const auto& fn : f.functions) {
    w.u(static_cast<std::uint64_t>(fn.kind));
    w.s(fn.name);
    w.s(fn.className);
    w.vars(fn.parameters);
    w.vars(fn.locals);
    w.s(fn.comment);
    w.s(fn.header);
    w.span(fn.name_);
    w.i(fn.firstLine);
    w.i(fn.lastLine);
    w.branch(fn.branch);
  }
  w.u(f.classes.size());
  for (const auto& c : f.classes) {
    w.s(c.name);
    w.s(c.parent);
    w.s(c.comment);
    w.span(c.name_);
    w.i(c.firstLine);
    w.i(c.lastLine);
    w.vars(c.data);
  }
  w.u(f.directives.size());
  for (const auto& d : f.directives) {
    w.u(static_cast<std::uint64_t>(d.kind));
    w.s(d.name);
    w.s(d.value);
    w.span(d.name_);
    w.i(d.line);
    w.branch(d.branch);
  }
  w.u(f.folds.size());
  for (const auto& fold : f.folds) {
    w.i(fold.firstLine);
    w.i(fold.lastLine);
    w.u(static_cast<std::uint64_t>(fold.kind));
  }
  w.u(f.names.size());
  for (const auto& n : f.names) w.s(n);
  w.u(f.occurrences.size());
  for (const auto& o : f.occurrences) {
    w.u(o.name);
    w.i(o.line);
    w.i(o.column);
  }
  return w.take();
}

std::optional<ParsedFile> deserialize(const std::string& bytes) {
  Reader r(bytes);
  if (r.u() != kFormat) return std::nullopt;
  ParsedFile f;
  f.lineCount = r.n();
  f.functions.resize(r.count());
  for (auto& fn : f.functions) {
    const auto kind = r.u();
    if (kind > static_cast<std::uint64_t>(FunctionKind::kMethodDeclared)) return std::nullopt;
    fn.kind = static_cast<FunctionKind>(kind);
    fn.name = r.s();
    fn.className = r.s();
    fn.parameters = r.vars();
    fn.locals = r.vars();
    fn.comment = r.s();
    fn.header = r.s();
    fn.name_ = r.span();
    fn.firstLine = r.n();
    fn.lastLine = r.n();
    fn.branch = r.branch();
  }
  f.classes.resize(r.count());
  for (auto& c : f.classes) {
    c.name = r.s();
    c.parent = r.s();
    c.comment = r.s();
    c.name_ = r.span();
    c.firstLine = r.n();
    c.lastLine = r.n();
    c.data = r.vars();
  }
  f.directives.resize(r.count());
  for (auto& d : f.directives) {
    const auto kind = r.u();
    if (kind > static_cast<std::uint64_t>(DirectiveKind::kInclude)) return std::nullopt;
    d.kind = static_cast<DirectiveKind>(kind);
    d.name = r.s();
    d.value = r.s();
    d.name_ = r.span();
    d.line = r.n();
    d.branch = r.branch();
  }
  f.folds.resize(r.count());
  for (auto& fold : f.folds) {
    fold.firstLine = r.n();
    fold.lastLine = r.n();
    const auto kind = r.u();
    if (kind > static_cast<std::uint64_t>(FoldKind::kRegion)) return std::nullopt;
    fold.kind = static_cast<FoldKind>(kind);
  }
  f.names.resize(r.count());
  for (auto& n : f.names) n = r.s();
  f.occurrences.resize(r.count());
  for (auto& o : f.occurrences) {
    o.name = static_cast<std::uint32_t>(r.u());
    o.line = r.n();
    o.column = r.n();
    if (o.name >= f.names.size()) return std::nullopt;
  }
  if (!r.ok() || !r.atEnd()) return std::nullopt;
  return f;
}

std::string storeFileName(const std::vector<std::string>& roots) {
  std::vector<std::string> sorted = roots;
  std::sort(sorted.begin(), sorted.end());
  const std::string digest = korvo::buildrecord::FieldDigest().add("index 1").add(sorted).hex();
  return digest.substr(0, 32) + ".index.v" + std::to_string(kStoreVersion) + ".sqlite";
}

std::unique_ptr<IndexStore> IndexStore::openInCacheFolder(const EnvironmentLookup& lookup,
                                                          const std::vector<std::string>& roots) {
  std::string why;
  const std::string folder = korvo::buildrecord::resolveCacheFolder(lookup, &why);
  if (folder.empty()) {
    std::unique_ptr<IndexStore> store(new IndexStore);
    store->problem_ = "the index is not kept: " + why;
    return store;
  }
  return open(folder, roots);
}

std::unique_ptr<IndexStore> IndexStore::open(const std::string& folder,
                                             const std::vector<std::string>& roots) {
  std::unique_ptr<IndexStore> store(new IndexStore);
  std::string why;
  // The folder the build records use: never a folder others may reach.
  const std::string privateFolder = korvo::buildrecord::privateCacheFolder(folder, why);
  if (privateFolder.empty()) {
    store->problem_ = "the index is not kept: " + why;
    return store;
  }
  store->file_ = (fs::path(privateFolder) / storeFileName(roots)).string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    why = korvo::buildrecord::preparePrivateDatabase(store->file_);
    if (!why.empty()) {
      store->problem_ = "the index is not kept: " + why;
      return store;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(store->file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    const auto ask = [&](const char* sql) -> long long {
      sqlite3_stmt* stmt = nullptr;
      long long value = -1;
      if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
      return value;
    };
    bool ok = rc == SQLITE_OK;
    if (ok) {
      sqlite3_busy_timeout(db, 2000);
      ok = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                        nullptr) == SQLITE_OK;
    }
    long long application = ok ? ask("PRAGMA application_id") : -1;
    long long version = ok ? ask("PRAGMA user_version") : -1;
    if (ok && application == 0 && version == 0 && ask("SELECT count(*) FROM sqlite_schema") == 0) {
      const std::string make = std::string("BEGIN IMMEDIATE;") + kSchema +
                               "PRAGMA application_id=" + std::to_string(kApplicationId) +
                               ";PRAGMA user_version=" + std::to_string(kStoreVersion) + ";COMMIT;";
      ok = sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      application = ask("PRAGMA application_id");
      version = ask("PRAGMA user_version");
    }
    if (ok && application == kApplicationId && version == kStoreVersion &&
        ask("SELECT count(*) FROM file") >= 0) {
      store->db_ = db;
      return store;
    }
    why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    if (ok) why = "not an index of this version";
    sqlite3_close_v2(db);
    // What cannot be read is only a cache: made again from the sources.
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store->file_ + suffix, ec);
  }
  store->problem_ = "the index is not kept: " + store->file_ + ": " + why;
  return store;
}

IndexStore::~IndexStore() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void IndexStore::fail(const std::string& why) {
  problem_ = "the index is not kept: " + file_ + ": " + why;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::vector<IndexStore::Row> IndexStore::readAll() {
  std::vector<Row> rows;
  if (db_ == nullptr) return rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT path, modified, size, data FROM file", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    fail(sqlite3_errmsg(db_));
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row;
    row.path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    row.stamp.modifiedNs = sqlite3_column_int64(stmt, 1);
    row.stamp.size = sqlite3_column_int64(stmt, 2);
    const void* blob = sqlite3_column_blob(stmt, 3);
    row.data.assign(static_cast<const char*>(blob),
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3)));
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    // What was read so far is still checked row by row; the rest is parsed.
    fail(sqlite3_errmsg(db_));
  }
  return rows;
}

bool IndexStore::write(const std::vector<Row>& rows, const std::vector<std::string>& removed) {
  if (db_ == nullptr) return false;
  if (rows.empty() && removed.empty()) return true;
  bool ok = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* drop = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db_,
                          "INSERT OR REPLACE INTO file(path, modified, size, data) "
                          "VALUES(?, ?, ?, ?)",
                          -1, &put, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db_, "DELETE FROM file WHERE path = ?", -1, &drop, nullptr) == SQLITE_OK;
  for (std::size_t k = 0; ok && k < rows.size(); ++k) {
    const Row& r = rows[k];
    sqlite3_reset(put);
    sqlite3_bind_text(put, 1, r.path.data(), static_cast<int>(r.path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(put, 2, r.stamp.modifiedNs);
    sqlite3_bind_int64(put, 3, r.stamp.size);
    sqlite3_bind_blob(put, 4, r.data.data(), static_cast<int>(r.data.size()), SQLITE_STATIC);
    ok = sqlite3_step(put) == SQLITE_DONE;
  }
  for (std::size_t k = 0; ok && k < removed.size(); ++k) {
    sqlite3_reset(drop);
    sqlite3_bind_text(drop, 1, removed[k].data(), static_cast<int>(removed[k].size()),
                      SQLITE_STATIC);
    ok = sqlite3_step(drop) == SQLITE_DONE;
  }
  sqlite3_finalize(put);
  sqlite3_finalize(drop);
  ok = ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) {
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    fail(why);
  }
  return ok;
}

}  // namespace korvo::index
