/*
 * Encodes and decodes the patch file format set out in the header: magic and version, the
 * environment name, then each object's kind, name, checksum, date and content, closed by a SHA-256
 * digest of everything before it. putUint and putText write big-endian fields. decodePatch first
 * checks the magic, the minimum size and the digest. Only then does it walk the body with Reader,
 * which throws as soon as a field would run past the digest. Every decoded name must pass
 * isValidObjectName, and leftover bytes are refused, so a patch decodes only when its body is used
 * up exactly.
 */
#include "patch_file.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace korvo::devserver {
namespace {

constexpr char kMagic[] = "PLXPATCH";
constexpr std::size_t kMagicSize = 8;
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;

// Writes the low `bytes` bytes of v, most significant first; v = 0x0102 with bytes = 4 gives 00 00
// 01 02.
void putUint(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putText(std::string& out, const std::string& s) {
  putUint(out, s.size(), 4);
  out += s;
}

std::string sha256(const char* data, std::size_t size) {
  std::string digest(kDigestSize, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data), size,
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// Bounded reader over the patch bytes.
class Reader {
 public:
  Reader(const std::string& bytes, std::size_t end) : bytes_(bytes), end_(end) {}
  std::uint64_t uint(int n) {
    need(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes_[pos_++]);
    return v;
  }
  std::string take(std::uint64_t n) {
    need(n);
    std::string s = bytes_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  bool atEnd() const { return pos_ == end_; }

 private:
  void need(std::uint64_t n) {
    // Written as n > end_ - pos_ so that pos_ + n cannot overflow; end_ is where the digest
    // starts, so no field can take digest bytes.
    if (n > end_ - pos_) throw std::runtime_error("patch file is truncated");
  }
  const std::string& bytes_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

}  // namespace

bool isValidObjectName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

std::string encodePatch(const PatchContent& patch) {
  std::string out(kMagic, kMagicSize);
  putUint(out, kVersion, 4);
  putText(out, patch.environment);
  putUint(out, patch.objects.size(), 4);
  for (const auto& o : patch.objects) {
    out.push_back(static_cast<char>(o.kind));
    putText(out, o.name);
    putUint(out, o.checksum, 4);
    std::uint64_t dateBits = 0;
    // The double's bit pattern is copied into an integer and written big-endian; decodePatch
    // reverses this with the same memcpy.
    std::memcpy(&dateBits, &o.date, sizeof dateBits);
    putUint(out, dateBits, 8);
    putUint(out, o.content.size(), 8);
    out += o.content;
  }
  out += sha256(out.data(), out.size());
  return out;
}

PatchContent decodePatch(const std::string& bytes) {
  if (bytes.size() < kMagicSize + 4 || bytes.compare(0, kMagicSize, kMagic) != 0) {
    throw std::runtime_error("not a patch file");
  }
  // Magic, version, environment length and object count take 8 + 12 bytes, so the smallest patch
  // (empty environment, no objects) is 20 + 32 = 52 bytes.
  if (bytes.size() < kMagicSize + 12 + kDigestSize)
    throw std::runtime_error("patch file is truncated");
  const std::size_t bodyEnd = bytes.size() - kDigestSize;
  const std::string digest = sha256(bytes.data(), bodyEnd);
  if (CRYPTO_memcmp(digest.data(), bytes.data() + bodyEnd, kDigestSize) != 0) {
    throw std::runtime_error("patch digest does not match its content");
  }
  Reader in(bytes, bodyEnd);
  in.take(kMagicSize);
  if (in.uint(4) != kVersion) throw std::runtime_error("unsupported patch version");
  PatchContent patch;
  patch.environment = in.take(in.uint(4));
  const std::uint64_t count = in.uint(4);
  for (std::uint64_t i = 0; i < count; ++i) {
    RpoObject o;
    const auto kind = in.uint(1);
    // Only the values 1 to 3 are accepted, so the cast below always names an ObjectKind
    // enumerator.
    if (kind < 1 || kind > 3) throw std::runtime_error("patch holds an object of unknown kind");
    o.kind = static_cast<ObjectKind>(kind);
    o.name = in.take(in.uint(4));
    if (!isValidObjectName(o.name)) throw std::runtime_error("patch holds an invalid object name");
    o.checksum = static_cast<std::uint32_t>(in.uint(4));
    const std::uint64_t dateBits = in.uint(8);
    std::memcpy(&o.date, &dateBits, sizeof o.date);
    o.content = in.take(in.uint(8));
    patch.objects.push_back(std::move(o));
  }
  if (!in.atEnd()) throw std::runtime_error("patch file has trailing bytes");
  return patch;
}

}  // namespace korvo::devserver
