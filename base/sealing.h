#pragma once
// Sealed texts: Base64 of salt(32) | IV(16) | length(2, big-endian) | AES-256-CBC
// cipher text, followed by one extra "=". The key is PBKDF2-HMAC-SHA1 (1000
// iterations) over the pass phrase and the salt.
#include <string>

namespace korvo {

// Largest plaintext that seals; longer ones raise the cipher error.
constexpr std::size_t kMaxSealedPlaintext = 32767;

// Raises std::domain_error("Error on Cipher.") on any cipher failure.
std::string sealText(const std::string& plain, const std::string& passPhrase);
std::string unsealText(const std::string& sealed, const std::string& passPhrase);

// Stable on one machine, different between machines.
std::string machineIdentifier();

// machineIdentifier() followed by the build's password suffix.
std::string passwordPassPhrase();
// machineIdentifier() followed by the build's state-file suffix.
std::string statePassPhrase();

}  // namespace korvo
