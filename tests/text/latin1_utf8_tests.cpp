// Latin-1 and UTF-8: which bytes are UTF-8, reading the rest as Latin-1, and
// the way back for names that exist on disk in Latin-1.
#include <gtest/gtest.h>

#include <string>

#include "latin1_utf8.h"

using namespace korvo::text;

namespace {

std::size_t lengthAt(const std::string& bytes) {
  return utf8SequenceLength(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(Utf8SequenceLength, WellFormedCharactersAndEveryKindOfBadStart) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"a", 1},
      {"\xC3\xA9x", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the last character
      {"", 0},
      {"\x80", 0},              // a continuation byte
      {"\xC0\xAF", 0},          // overlong
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x9F\xBF", 0},      // overlong three bytes
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four bytes
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xE2\x82", 0},          // cut short
      {"\xC3\x41", 0},          // a second byte that does not continue
      {"\xE2\x82\x41", 0},      // a third byte that does not continue
      {"\xE2\x82\xC0", 0},      // a third byte above the continuation range
      {"\xF0\x9F\x41\x80", 0},  // a bad third byte of four
      {"\xF0\x9F\x98\x41", 0},  // a bad fourth byte
      {"\xF0\x9F\x98\xC0", 0},  // a fourth byte above the continuation range
      {"\xE9t\xE9", 0},         // Latin-1
  };
  for (const auto& [bytes, length] : cases)
    EXPECT_EQ(lengthAt(bytes), length) << ::testing::PrintToString(bytes);
}

TEST(Latin1ToUtf8, EveryByteBecomesItsCharacter) {
  EXPECT_EQ(latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(latin1ToUtf8("\xC3\xA9"), "\xC3\x83\xC2\xA9");  // bytes, whatever they look like
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string utf8 = latin1ToUtf8(all);
  EXPECT_TRUE(isValidUtf8(utf8));
  EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
  std::string back;
  ASSERT_TRUE(utf8ToLatin1(utf8, back));
  EXPECT_EQ(back, all);
}

TEST(AsUtf8, KeepsValidTextAndReadsTheRestWholeAsLatin1) {
  EXPECT_EQ(asUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(asUtf8("\xC3\xA9\xE9"), "\xC3\x83\xC2\xA9\xC3\xA9");
  EXPECT_FALSE(isValidUtf8("ab\xC3"));
  EXPECT_TRUE(isValidUtf8(""));
}

TEST(Utf8CharLength, StaysInsideTheText) {
  const std::string t = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8CharLength(t, 0), 1u);
  EXPECT_EQ(utf8CharLength(t, 1), 2u);
  EXPECT_EQ(utf8CharLength(t, 3), 3u);
  EXPECT_EQ(utf8CharLength(t, 6), 4u);
  EXPECT_EQ(utf8CharLength(t, 10), 1u);  // past the end
  EXPECT_EQ(utf8CharLength("\xE2\x82", 0), 2u);
}

TEST(Utf8ToLatin1, OnlyTextLatin1CanExpress) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"plain.prw", true, "plain.prw"},
      {"/src/caf\xC3\xA9.prw", true, "/src/caf\xE9.prw"},
      {"\xC2\x80\xC3\xBF", true, "\x80\xFF"},  // the first and last characters above ASCII
      {"\xC4\x80", false, ""},                 // U+0100
      {"\xE2\x82\xAC", false, ""},             // the euro sign is not Latin-1
      {"caf\xE9", false, ""},                  // not UTF-8
      {"\xC3", false, ""},                     // cut short
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(utf8ToLatin1(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.ok ? c.out : "untouched") << c.in;
  }
}

}  // namespace
