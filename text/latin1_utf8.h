#pragma once
// Latin-1 (ISO-8859-1) and UTF-8.
//
// The application server and older file systems speak Latin-1; the report and
// everything written from it is UTF-8. Text that is not valid UTF-8 is read as
// Latin-1, and a UTF-8 name can be turned back into the Latin-1 bytes it came
// from.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvo::text {

// Length (1 to 4) of the well-formed UTF-8 character at the start of the
// `n` bytes at `p`, or 0 when those bytes do not start one: a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF, or
// a character cut short by the end of the bytes.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n);

// True when `text` is well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view text);

// Appends the UTF-8 form of the Latin-1 character `byte`.
void appendLatin1AsUtf8(std::string& out, unsigned char byte);

// Every byte read as a Latin-1 character, in UTF-8.
std::string latin1ToUtf8(std::string_view text);

// `text` itself when it is valid UTF-8; otherwise all of it read as Latin-1.
std::string asUtf8(std::string_view text);

// Number of bytes of the UTF-8 character at `pos` of a valid UTF-8 text: 1
// past its end or on a continuation byte, and never past the end.
std::size_t utf8CharLength(std::string_view text, std::size_t pos);

// The Latin-1 bytes of a UTF-8 text whose characters are all below U+0100.
// False, with `out` unchanged, when `text` is not valid UTF-8 or holds a
// character Latin-1 cannot express.
bool utf8ToLatin1(std::string_view text, std::string& out);

}  // namespace korvo::text
