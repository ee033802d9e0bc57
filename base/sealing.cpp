#include "sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#ifndef PLEXAC_PASSWORD_SUFFIX
#error "PLEXAC_PASSWORD_SUFFIX must be defined by the build"
#endif
#ifndef PLEXAC_STATE_SUFFIX
#error "PLEXAC_STATE_SUFFIX must be defined by the build"
#endif

namespace korvo {

namespace {

constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kLengthSize = 2;
constexpr std::size_t kHeaderSize = kSaltSize + kIvSize + kLengthSize;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 16;
constexpr int kIterations = 1000;
// A plaintext of kMaxSealedPlaintext bytes pads up to this many cipher bytes.
constexpr std::size_t kMaxCipherText = (kMaxSealedPlaintext / kBlockSize + 1) * kBlockSize;

[[noreturn]] void cipherError() { throw std::domain_error("Error on Cipher."); }

// Key material is wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool deriveKey(const std::string& passPhrase, const unsigned char* salt, Key& key) {
  if (passPhrase.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return PKCS5_PBKDF2_HMAC_SHA1(passPhrase.data(), static_cast<int>(passPhrase.size()), salt,
                                static_cast<int>(kSaltSize), kIterations,
                                static_cast<int>(kKeySize), key.bytes.data()) == 1;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext newContext() {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) cipherError();
  return ctx;
}

// AES-256-CBC with PKCS#7 padding in one update and one final step. The output
// buffer holds the input plus one block, the most either direction can write.
std::vector<unsigned char> runCipher(bool encrypt, const unsigned char* input,
                                     std::size_t inputSize, const Key& key,
                                     const unsigned char* iv) {
  CipherContext ctx = newContext();
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), iv,
                        encrypt ? 1 : 0) != 1)
    cipherError();
  std::vector<unsigned char> out(inputSize + kBlockSize);
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input, static_cast<int>(inputSize)) != 1)
    cipherError();
  int finalWritten = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    cipherError();
  }
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten));
  return out;
}

// Standard Base64 with padding, on one line.
std::string base64Encode(const std::vector<unsigned char>& data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (out.empty()) return out;
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data.data(),
                                      static_cast<int>(data.size()));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes from the start up to the first "=" or the first character outside
// the alphabet. A last group of two or three characters gives one or two bytes;
// a single character left over gives nothing.
std::vector<unsigned char> base64Decode(const std::string& text) {
  std::size_t length = 0;
  while (length < text.size() && isBase64Character(text[length])) ++length;
  const std::size_t whole = length / 4 * 4;
  const std::size_t rest = length - whole;

  std::string groups = text.substr(0, whole);
  std::size_t tailBytes = 0;
  if (rest >= 2) {
    // Completed with padding; EVP_DecodeBlock then yields three bytes for the
    // group, of which only the first one or two carry data.
    groups.append(text, whole, rest);
    groups.append(4 - rest, '=');
    tailBytes = rest - 1;
  }
  std::vector<unsigned char> out(groups.size() / 4 * 3);
  if (groups.empty()) return out;
  const int decoded =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(groups.data()),
                      static_cast<int>(groups.size()));
  if (decoded < 0) return {};
  out.resize(whole / 4 * 3 + tailBytes);
  return out;
}

std::string firstLineOf(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  const auto end = line.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

}  // namespace

std::string sealText(const std::string& plain, const std::string& passPhrase) {
  if (plain.size() > kMaxSealedPlaintext) cipherError();

  std::array<unsigned char, kIvSize> iv{};
  std::array<unsigned char, kSaltSize> salt{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) cipherError();
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) cipherError();

  Key key;
  if (!deriveKey(passPhrase, salt.data(), key)) {
    std::cout << "Could not derive password" << std::endl;
    return "=";
  }

  const std::vector<unsigned char> cipher = runCipher(
      true, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), key, iv.data());

  std::vector<unsigned char> block;
  block.reserve(kHeaderSize + cipher.size());
  block.insert(block.end(), salt.begin(), salt.end());
  block.insert(block.end(), iv.begin(), iv.end());
  block.push_back(static_cast<unsigned char>((plain.size() >> 8) & 0xFF));
  block.push_back(static_cast<unsigned char>(plain.size() & 0xFF));
  block.insert(block.end(), cipher.begin(), cipher.end());

  return base64Encode(block) + "=";
}

std::string unsealText(const std::string& sealed, const std::string& passPhrase) {
  const std::vector<unsigned char> block = base64Decode(sealed);
  if (block.size() < kHeaderSize) cipherError();
  const std::size_t cipherSize = block.size() - kHeaderSize;
  if (cipherSize > kMaxCipherText) cipherError();

  const unsigned char* salt = block.data();
  const unsigned char* iv = block.data() + kSaltSize;
  const std::size_t storedLength =
      (static_cast<std::size_t>(block[kSaltSize + kIvSize]) << 8) | block[kSaltSize + kIvSize + 1];

  Key key;
  if (!deriveKey(passPhrase, salt, key)) {
    std::cout << "Could not derive password" << std::endl;
    return {};
  }

  std::vector<unsigned char> plain =
      runCipher(false, block.data() + kHeaderSize, cipherSize, key, iv);
  if (storedLength > plain.size()) {
    OPENSSL_cleanse(plain.data(), plain.size());
    cipherError();
  }
  std::string text(reinterpret_cast<const char*>(plain.data()), storedLength);
  OPENSSL_cleanse(plain.data(), plain.size());
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

std::string machineIdentifier() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = firstLineOf(path);
    if (!id.empty()) return id;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return std::string(host);
  return {};
}

std::string passwordPassPhrase() { return machineIdentifier() + PLEXAC_PASSWORD_SUFFIX; }

std::string statePassPhrase() { return machineIdentifier() + PLEXAC_STATE_SUFFIX; }

}  // namespace korvo
