#include "file_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "open_regular.h"

namespace korvo::buildrecord {

namespace {

// A file whose modification time is this close to the moment it was signed
// may still change within the same timestamp tick (coarse clocks, FAT's two
// seconds): its bytes are compared at every check until it is signed again.
constexpr std::int64_t kRacyWindowNs = 3'000'000'000;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

std::string toHex(const unsigned char* bytes, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (unsigned i = 0; i < length; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

// Reads and hashes the open file; false with the reason on a read error or
// when it holds more than `limit` bytes.
bool readAll(int fd, std::int64_t limit, std::string* text, std::string& hash, std::int64_t& size,
             std::string& why) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    why = "no SHA-256 digest available";
    return false;
  }
  char block[65536];
  size = 0;
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::strerror(errno);
      EVP_MD_CTX_free(ctx);
      return false;
    }
    if (got == 0) break;
    size += got;
    if (size > limit) {
      why = "larger than " + std::to_string(limit / (1024 * 1024)) + " MiB";
      EVP_MD_CTX_free(ctx);
      return false;
    }
    EVP_DigestUpdate(ctx, block, static_cast<std::size_t>(got));
    if (text != nullptr) text->append(block, static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  hash = toHex(digest, length);
  return true;
}

// Opens and signs the file; `text` receives its bytes when given.
bool sign(const std::string& path, std::string* text, FileSignature& signature, std::string& why) {
  struct stat info {};
  const korvo::fd::Fd fd = korvo::fd::openRegularFile(path, &info, &why);
  if (!fd) return false;
  FileSignature s;
  s.present = true;
  s.device = static_cast<std::int64_t>(info.st_dev);
  s.inode = static_cast<std::int64_t>(info.st_ino);
  s.mtimeNs = nanoseconds(info.st_mtim);
  s.ctimeNs = nanoseconds(info.st_ctim);
  std::int64_t size = 0;
  const bool read = readAll(fd.get(), kMaxSignedFileBytes, text, s.contentHash, size, why);
  if (!read) return false;
  // The size of the bytes read: a file that grew or shrank after fstat()
  // then differs from the next stat() and is read again.
  s.size = size;
  const std::int64_t signedAt = now();
  s.racy = s.mtimeNs >= signedAt - kRacyWindowNs;
  signature = std::move(s);
  return true;
}

}  // namespace

bool readSigned(const std::string& path, std::string& text, FileSignature& signature,
                std::string& why) {
  text.clear();
  return sign(path, &text, signature, why);
}

FileSignature absentSignature() { return FileSignature{}; }

namespace {

StatCache::Entry entryOf(const struct stat& info) {
  StatCache::Entry e;
  e.special = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
  if (S_ISREG(info.st_mode)) {
    e.regular = true;
    e.device = static_cast<std::int64_t>(info.st_dev);
    e.inode = static_cast<std::int64_t>(info.st_ino);
    e.size = info.st_size;
    e.mtimeNs = nanoseconds(info.st_mtim);
    e.ctimeNs = nanoseconds(info.st_ctim);
  }
  return e;
}

StatCache::Entry statOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return StatCache::Entry{};
  return entryOf(info);
}

// The same file by identity, size and times.
bool sameStat(const FileSignature& signature, const StatCache::Entry& e) {
  return e.regular && signature.device == e.device && signature.inode == e.inode &&
         signature.size == e.size && signature.mtimeNs == e.mtimeNs &&
         signature.ctimeNs == e.ctimeNs;
}

}  // namespace

void StatCache::remember(const std::string& path, const struct stat& info) {
  const Entry e = entryOf(info);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[path] = e;
}

bool StatCache::sameByStat(const FileSignature& signature, const struct stat& info) {
  return signature.present && !signature.racy && sameStat(signature, entryOf(info));
}

StatCache::Entry StatCache::get(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) return it->second;
  }
  const Entry e = statOf(path);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.emplace(path, e);
  return e;
}

SignatureState checkSignature(const std::string& path, const FileSignature& recorded,
                              FileSignature* current, StatCache* cache) {
  const StatCache::Entry info = cache != nullptr ? cache->get(path) : statOf(path);
  if (!recorded.present)
    return info.regular || info.special ? SignatureState::kChanged : SignatureState::kSame;
  if (!info.regular) return SignatureState::kChanged;
  if (sameStat(recorded, info) && !recorded.racy) return SignatureState::kSame;
  if (info.size != recorded.size) return SignatureState::kChanged;
  FileSignature fresh;
  std::string why;
  if (!sign(path, nullptr, fresh, why) || fresh.contentHash != recorded.contentHash)
    return SignatureState::kChanged;
  if (fresh == recorded) return SignatureState::kSame;
  if (current != nullptr) *current = std::move(fresh);
  return SignatureState::kSameContent;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return toHex(digest, length);
}

FieldDigest::FieldDigest() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
}

FieldDigest::~FieldDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

FieldDigest& FieldDigest::add(std::string_view field) {
  const std::string length = std::to_string(field.size()) + ":";
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), length.data(), length.size());
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), field.data(), field.size());
  return *this;
}

FieldDigest& FieldDigest::add(const std::vector<std::string>& fields) {
  add(std::to_string(fields.size()));
  for (const auto& f : fields) add(f);
  return *this;
}

std::string FieldDigest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
  return toHex(digest, length);
}

}  // namespace korvo::buildrecord
