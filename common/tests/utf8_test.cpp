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

// The word-at-a-time scan: every case, with ASCII before and after it of every length up to and
// beyond the 32-byte step, decodes as it does alone; valid input comes back as a view of itself.
TEST(Utf8, DecodesTheSameAtEveryOffset) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80z", "a" + R + "z"},
      {"\xE2\x82", R},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", R + R + R},
      {"\xFF", R},
      {"\x7F", "\x7F"},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 41; ++before) {
      for (std::size_t after : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(33)}) {
        const std::string in = std::string(before, 'p') + c.in + std::string(after, 'q');
        const std::string out = std::string(before, 'p') + c.out + std::string(after, 'q');
        SCOPED_TRACE(std::to_string(before) + " before, " + std::to_string(after) + " after");
        EXPECT_EQ(decode_lossy(in), out);
        EXPECT_EQ(is_valid(in), c.in == c.out);
        const DecodedText d = decode_lossy_text(in);
        EXPECT_EQ(d.text(), out);
        EXPECT_EQ(d.borrowed(), c.in == c.out);
        if (d.borrowed()) EXPECT_EQ(d.text().data(), in.data());
      }
    }
  }
}
