/*
 * Checks the UTF-8 helpers through tables of inputs and direct cases: validity, truncation to a
 * byte budget without splitting a character, trimming of Unicode white space, a decode and encode
 * round trip, and splitting on ASCII white space.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace quorl::text {
namespace {

TEST(Text, Utf8ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"Grüße, 世界! €", true},
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC3", false},              // cut sequence
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"a\xFF"
       "b",
       false},
  };
  // Streaming c.bytes names the input that failed.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, TruncatesOnCharacterBoundaries) {
  // The second argument is a budget in bytes.
  EXPECT_EQ(truncate_utf8("abcdef", 3), "abc");
  EXPECT_EQ(truncate_utf8("ab€", 4), "ab");  // € is 3 bytes: cut inside drops it
  EXPECT_EQ(truncate_utf8("ab€", 5), "ab€");
  // Each of the two characters takes three bytes, so a two-byte budget fits neither of them.
  EXPECT_EQ(truncate_utf8("世界", 2), "");
  EXPECT_EQ(truncate_utf8("short", 100), "short");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space("  x  "), "x");
  EXPECT_EQ(trim_unicode_space("\u00A0\u3000word\u2029\v\u0085"), "word");
  EXPECT_EQ(trim_unicode_space("\t\n"), "");
  EXPECT_EQ(trim_unicode_space("a b"), "a b");
  EXPECT_TRUE(is_unicode_space(U'\u000B'));
  EXPECT_TRUE(is_unicode_space(U'\u0085'));
  EXPECT_FALSE(is_unicode_space(U'\u200B'));  // zero width space is not white space
}

TEST(Text, RoundTripsCodePoints) {
  const std::string s = "İⱥ€😀a";
  auto cps = decode_utf8(s);
  ASSERT_TRUE(cps);
  // size() counts code points, not bytes.
  EXPECT_EQ(cps->size(), 5u);
  EXPECT_EQ(encode_utf8(*cps), s);
}

TEST(Text, SplitsAsciiWhiteSpace) {
  // Leading, repeated and trailing white space yields no empty words.
  const auto words = split_ascii_whitespace("  root  input\tdocker\n");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1], "input");
}

}  // namespace
}  // namespace quorl::text
