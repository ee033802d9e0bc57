/*
 * Checks and converts between UTF-8 and Latin-1, one byte or character at a time.
 * utf8SequenceLength is the single validator: isValidUtf8 walks a text with it, asUtf8 falls back
 * to latin1ToUtf8 when it fails anywhere, and utf8ToLatin1 relies on it before folding two-byte
 * characters into one byte.
 */
#include "latin1_utf8.h"

#include <algorithm>

namespace korvo::text {

std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end returns 0 before any continuation byte is read, so p is never
  // read at or past n.
  if (n < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return length;
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void appendLatin1AsUtf8(std::string& out, unsigned char byte) {
  if (byte < 0x80) {
    out += static_cast<char>(byte);
  } else {
    // For Latin-1 E9: C0|(E9>>6) = C3 and 80|(E9&3F) = A9, giving C3 A9.
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
}

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) appendLatin1AsUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string asUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  return latin1ToUtf8(text);
}

std::size_t utf8CharLength(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 1;
  const auto c = static_cast<unsigned char>(text[pos]);
  // Only the lead byte is examined, so a continuation byte counts as 1; min clips a cut-short E2
  // 82 at pos 0 from 3 to 2.
  const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(length, text.size() - pos);
}

bool utf8ToLatin1(std::string_view text, std::string& out) {
  std::string latin1;
  latin1.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      latin1 += static_cast<char>(p[i++]);
      continue;
    }
    // Only two-byte characters from C2 80 (U+0080) to C3 BF (U+00FF) have a
    // Latin-1 byte.
    if (utf8SequenceLength(p + i, n - i) != 2 || p[i] > 0xC3) return false;
    // For C3 A9: ((C3&03)<<6) | (A9&3F) = C0|29 = E9.
    latin1 += static_cast<char>(((p[i] & 0x03) << 6) | (p[i + 1] & 0x3F));
    i += 2;
  }
  // out is assigned only after the whole text has passed, so any early false leaves it as it was.
  out = std::move(latin1);
  return true;
}

}  // namespace korvo::text
