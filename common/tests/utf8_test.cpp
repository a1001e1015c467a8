#include "common/utf8.hpp"

#include <vector>

#include <gtest/gtest.h>

using namespace korvel::utf8;

TEST(Utf8, MaximalSubpartReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80z", "a" + R + "z"},
      {"\xC0\xAF", R + R},                          // overlong lead is never valid
      {"\xE2\x82", R},                              // truncated three-byte sequence: one subpart
      {"\xE2\x82z", R + "z"},
      {"\xED\xA0\x80", R + R + R},                  // surrogate: ED then two lone continuations
      {"\xF0\x9F\x98", R},                          // truncated four-byte sequence
      {"\xF4\x90\x80\x80", R + R + R + R},          // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF\xFE", R + R},
      // The example of the Unicode standard's chapter 3.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.out);
    EXPECT_EQ(is_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0\xE2\x80\xA8"), "x");  // U+3000, U+00A0, U+2028
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");          // U+200B is not white space
  EXPECT_EQ(trim(" \xC3\xA9 "), "\xC3\xA9");
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8, SplitsAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    V words;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"GET /x HTTP/1.1", {"GET", "/x", "HTTP/1.1"}},
      {"  a\xE3\x80\x80\xC2\xA0" "b \xE2\x80\xA8", {"a", "b"}},  // U+3000, U+00A0, U+2028
      {"\xE2\x80\x8Bx y", {"\xE2\x80\x8Bx", "y"}},               // U+200B is not white space
      {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
      {"a\xFF b\xE3\x80", {"a\xFF", "b\xE3\x80"}},               // invalid bytes stay in their word
  };
  for (const auto& c : cases) EXPECT_EQ(split_white_space(c.text), c.words) << c.text;
}

TEST(Utf8, CountsScalars) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}
