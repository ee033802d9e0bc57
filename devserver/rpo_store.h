#pragma once
// The object repository (RPO) of one environment, kept in a SQLite database
// file: compiled objects and resources with name, checksum, date and content.
// Names are matched without regard to letter case. All statements use bound
// parameters. One RpoStore belongs to one thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvo::devserver {

enum class ObjectKind : int { Source = 1, FourGl = 2, Resource = 3 };

struct RpoObject {
  std::string name;
  ObjectKind kind = ObjectKind::Source;
  std::uint32_t checksum = 0;
  double date = 0.0;  // days since 1899-12-30, as the client sends it
  std::string content;
};

class RpoStore {
 public:
  // Opens (and with create, makes) the database file. Throws std::runtime_error.
  RpoStore(const std::string& file, bool create);
  ~RpoStore();
  RpoStore(const RpoStore&) = delete;
  RpoStore& operator=(const RpoStore&) = delete;

  void put(const RpoObject& object);
  bool isCompiled(const std::string& name, std::uint32_t checksum);
  std::optional<RpoObject> get(const std::string& name);
  std::vector<RpoObject> all();
  // True when an object is named exactly so, or so plus an extension.
  bool holdsProgram(const std::string& name);
  void vacuum();
  // Stores every object in one transaction. Without force, an object whose
  // stored copy is newer than the given one refuses the whole set; the text of
  // the refusal is returned (empty on success).
  std::string putAll(const std::vector<RpoObject>& objects, bool force);

 private:
  void exec(const char* sql);
  std::string journalMode();
  sqlite3* db_ = nullptr;
  // The is-compiled question comes once per file of every compile: prepared once.
  sqlite3_stmt* isCompiled_ = nullptr;
};

}  // namespace korvo::devserver
