#pragma once
// Salted PBKDF2 password hashes for the administrator accounts of the
// development server: creating a hash text and checking a password against it.
#include <string>

namespace korvo::devserver {

// Hash text "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>" of a password,
// with a fresh random salt of 16 bytes.
std::string hashPassword(const std::string& password, int iterations = 100000);

// True when the password matches the hash text. An empty hash text stands
// for an account whose password is empty: only the empty password matches.
// A malformed hash text matches nothing.
bool verifyPassword(const std::string& password, const std::string& hashText);

}  // namespace korvo::devserver
