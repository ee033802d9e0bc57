#pragma once
// The development server's own patch file format:
//   "PLXPATCH" | version u32 (1) | environment: u32 length + bytes | count u32 |
//   per object: kind u8 | name: u32 length + bytes | checksum u32 | date: 8-byte
//   big-endian IEEE double | content: u64 length + bytes |
//   SHA-256 of every byte before it (32 bytes).
// Integers are big-endian. Decoding checks every length and the digest.
#include <string>
#include <vector>

#include "rpo_store.h"

namespace korvo::devserver {

struct PatchContent {
  std::string environment;  // environment the patch was generated from
  std::vector<RpoObject> objects;
};

std::string encodePatch(const PatchContent& patch);

// Throws std::runtime_error naming what is wrong with the bytes.
PatchContent decodePatch(const std::string& bytes);

// True for a name that may be stored in an RPO and written into a patch:
// 1 to 255 bytes, no path separators, no control characters.
bool isValidObjectName(const std::string& name);

}  // namespace korvo::devserver
