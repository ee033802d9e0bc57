/*
 * Creates and checks PBKDF2-HMAC-SHA256 password hashes through OpenSSL. hashPassword draws a
 * random salt, derives a 32-byte key and joins scheme, iteration count, salt hex and key hex into
 * one '$'-separated text. verifyPassword splits that text, derives the key again from the stored
 * salt and count, and compares it with the stored key. Both go through derive() and share the same
 * iteration bounds, so every text hashPassword writes passes verifyPassword's format checks.
 */
#include "password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/algorithm/hex.hpp>
#include <boost/algorithm/string/split.hpp>
#include <stdexcept>
#include <vector>

namespace korvo::devserver {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// Upper bound on the iteration count, both when a hash is made and when a stored hash text is
// checked at login.
constexpr int kMaxIterations = 10000000;

std::string derive(const std::string& password, const std::string& salt, int iterations) {
  std::string key(kKeyBytes, '\0');
  // Lengths are cast to int for the OpenSSL call; any result other than 1 throws, so the
  // zero-filled buffer is never returned as a key.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return key;
}

}  // namespace

std::string hashPassword(const std::string& password, int iterations) {
  if (iterations < 1 || iterations > kMaxIterations)
    throw std::invalid_argument("bad iteration count");
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1) {
    throw std::runtime_error("no random bytes for the salt");
  }
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + boost::algorithm::hex_lower(salt) +
         "$" + boost::algorithm::hex_lower(derive(password, salt, iterations));
}

bool verifyPassword(const std::string& password, const std::string& hashText) {
  if (hashText.empty()) return password.empty();
  std::vector<std::string> parts;
  boost::algorithm::split(parts, hashText, [](char c) { return c == '$'; });
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  try {
    std::size_t used = 0;
    const int iterations = std::stoi(parts[1], &used);
    // used must cover the whole field, so "100x" is refused even though stoi would read 100 from
    // it.
    if (used != parts[1].size() || iterations < 1 || iterations > kMaxIterations) return false;
    const std::string salt = boost::algorithm::unhex(parts[2]);
    const std::string expected = boost::algorithm::unhex(parts[3]);
    // The salt may have any non-zero length, but the key must be exactly kKeyBytes, because the
    // comparison below reads that many bytes from both strings.
    if (salt.empty() || expected.size() != kKeyBytes) return false;
    const std::string actual = derive(password, salt, iterations);
    // CRYPTO_memcmp takes the same time wherever the two keys differ.
    return CRYPTO_memcmp(actual.data(), expected.data(), kKeyBytes) == 0;
  } catch (const std::exception&) {
    return false;  // not a number, odd hex digits, ...
  }
}

}  // namespace korvo::devserver
