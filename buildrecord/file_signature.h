#pragma once
// Signatures of the files a compile read, ninja deps log style: the file's
// identity (device and inode), its size, modification and change times in
// nanoseconds, and the SHA-256 of the bytes. A later check compares identity,
// size and times first and reads the bytes only when one of them moved (or
// when the file was written so shortly before it was signed that a change
// within the same clock tick could have kept them). The identity is what sees
// a name switched by a link or a rename to another file of the same size and
// times.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct stat;

namespace korvo::buildrecord {

struct FileSignature {
  // False: no regular file was at the path, and the record holds only as long
  // as none appears there (an earlier candidate of an include search).
  bool present = false;
  std::int64_t device = 0;  // st_dev and st_ino, as the kernel gives them
  std::int64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  std::string contentHash;  // hex SHA-256 of the bytes; empty when absent
  // Modified within a few seconds of signing: size and times prove nothing,
  // the bytes are compared.
  bool racy = false;

  bool operator==(const FileSignature& o) const {
    return present == o.present && device == o.device && inode == o.inode && size == o.size &&
           mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs && contentHash == o.contentHash &&
           racy == o.racy;
  }
};

// One file a compile depends on.
struct Dependency {
  std::string path;
  FileSignature signature;

  bool operator==(const Dependency& o) const { return path == o.path && signature == o.signature; }
};

// Files above this size are not read for a signature (the preprocessor's own
// output bound is the same).
constexpr std::int64_t kMaxSignedFileBytes = 32 * 1024 * 1024;

// Reads the regular file at `path` whole into `text` and signs it: identity,
// size and times come from the open file before its bytes are read, so a
// write during the read shows as a change later. The file is opened by the
// program's one open of a file to read (a FIFO or a device is refused, never
// waited on). False with the reason in `why` when it is missing, not a
// regular file, unreadable or too large.
bool readSigned(const std::string& path, std::string& text, FileSignature& signature,
                std::string& why);

// The signature of a path that holds no regular file.
FileSignature absentSignature();

enum class SignatureState {
  kSame,         // as recorded
  kSameContent,  // size or times moved (or it was racy), the bytes are equal: store `current`
  kChanged,      // different bytes, gone, or (for an absent one) a file appeared
};

// What stat() said of a path during one check of many sources, so that an
// include file read by thousands of sources is looked at once. For one run
// only: made fresh for every compile. Safe to share between threads.
class StatCache {
 public:
  struct Entry {
    bool regular = false;
    // Neither a regular file nor a folder (a FIFO, a device): the
    // preprocessor's search stops there too, so it fills an absent place.
    bool special = false;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
  };
  Entry get(const std::string& path);
  // What stat() gave for `path` (called just before), so that the check
  // need not ask again.
  void remember(const std::string& path, const struct stat& info);
  // Whether `signature` describes the file that stat() gave `info` for, by
  // identity, size and times alone: present, not racy, and the same device,
  // inode, size and both times.
  static bool sameByStat(const FileSignature& signature, const struct stat& info);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Compares the file at `path` with its recorded signature, hashing its bytes
// only when identity, size or times differ or the record is racy. `current` receives
// the new signature when the state is kSameContent. With a cache, stat()
// results of the run are reused.
SignatureState checkSignature(const std::string& path, const FileSignature& recorded,
                              FileSignature* current, StatCache* cache = nullptr);

// Hex SHA-256 of some bytes.
std::string sha256Hex(std::string_view bytes);

// SHA-256 over a sequence of fields, each framed by its length so that no two
// different sequences give the same input.
class FieldDigest {
 public:
  FieldDigest();
  ~FieldDigest();
  FieldDigest(const FieldDigest&) = delete;
  FieldDigest& operator=(const FieldDigest&) = delete;
  FieldDigest& add(std::string_view field);
  FieldDigest& add(const std::vector<std::string>& fields);
  std::string hex();

 private:
  void* ctx_;
};

}  // namespace korvo::buildrecord
