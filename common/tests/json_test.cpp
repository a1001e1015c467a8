/*
 * Checks the strict reader and the writer against fixed expectations. read must take exactly one
 * value and refuse trailing text, non-finite numbers, nesting past 127 and, only when asked,
 * repeated keys. The member getters return a value only for the exact kind they expect. to_text
 * must sort keys in byte order at every depth and write compact text, and append_string must
 * escape each byte as escaped_bytewise does, which serves as the reference model. ObjectWriter
 * instead keeps the order of its calls.
 */
#include "common/json.hpp"
#include "common/json_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace korvel::json;

// Each case names the error read must report, or nullopt for text it must accept; a comment is a
// syntax error, not skipped space.
TEST(JsonRead, RefusesWhatIsNotOneValue) {
  struct Case {
    std::string_view text;
    std::optional<ReadError> error;
  } cases[] = {
      {"{}", std::nullopt},
      {"  [1, 2] \n", std::nullopt},
      {"", ReadError::syntax},
      {"{} {}", ReadError::trailing_text},
      {"1 x", ReadError::trailing_text},
      {"{\"a\":1,}", ReadError::syntax},
      {"1e999", ReadError::not_finite},
      {"[-1e400]", ReadError::not_finite},
      {"// c\n1", ReadError::syntax},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text;
    }
  }
}

TEST(JsonRead, DepthLimitIsExactly127) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(read(nested(127)));
  // One level past 127 is refused as too_deep rather than as a syntax error.
  auto r = read(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReadError::too_deep);
}

TEST(JsonRead, DuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(scan::has_duplicate_keys(R"({"a":1,"b":{"a":2}})"));
  EXPECT_TRUE(scan::has_duplicate_keys(R"({"a":1,"a":2})"));
  EXPECT_TRUE(scan::has_duplicate_keys(R"([{"x":{"k":1,"k":1}}])"));
  // The duplicate check is opt-in through ReadOptions and then reports duplicate_key;
  // has_duplicate_keys compares keys only within one object, so the same key inside a nested
  // object is no repeat.
  auto r = read(R"({"a":1,"a":2})", ReadOptions{.refuse_duplicate_keys = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReadError::duplicate_key);
  EXPECT_TRUE(read(R"({"a":1,"a":2})"));  // without the check the last one wins
}

TEST(JsonMembers, ReadingRules) {
  auto v = read(R"({"s":"x","n":3,"neg":-1,"f":1.0,"e":1e3,"big":18446744073709551615,
                   "huge":18446744073709551616,"t":true,"one":1,"str":"3"})")
               .value();
  const auto& o = v.get_object();
  EXPECT_EQ(string_member(o, "s"), "x");
  EXPECT_FALSE(string_member(o, "n"));
  EXPECT_FALSE(string_member(o, "missing"));
  EXPECT_EQ(count_member(o, "n"), 3u);
  EXPECT_EQ(count_member(o, "big"), 18446744073709551615ull);
  // count_member takes only a non-negative integer that fits uint64; negatives, doubles even when
  // whole (1.0, 1e3), 18446744073709551616 and numeric strings all give 0, the same as a missing
  // member.
  for (auto k : {"neg", "f", "e", "huge", "str", "missing"}) EXPECT_EQ(count_member(o, k), 0u) << k;
  EXPECT_TRUE(true_member(o, "t"));
  // true_member wants the boolean true itself; the number 1 is not taken as true.
  EXPECT_FALSE(true_member(o, "one"));
  EXPECT_FALSE(true_member(o, "missing"));
}

TEST(JsonWrite, SortedCompactAndEscaped) {
  auto v = read(R"({"b":[1,{"z":null,"a":false}],"a":"q\"\\\n\u0001\u007f","c":-5})").value();
  EXPECT_EQ(to_text(v), R"({"a":"q\"\\\n\u0001)" "\x7f" R"(","b":[1,{"a":false,"z":null}],"c":-5})");
}

// The escape rules of a string literal, one byte at a time: what the word-at-a-time writer must match.
std::string escaped_bytewise(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\b') out += "\\b";
    else if (c == '\f') out += "\\f";
    else if (c < 0x20) out += std::string("\\u00") + hex[c >> 4] + hex[c & 0xf];
    else out += ch;
  }
  return out + "\"";
}

// Every byte alone, and pairs of bytes next to each other (where a wrong borrow between bytes of a
// word would show), at every position of strings longer than one word.
TEST(JsonWrite, EscapesEveryByteAtEveryPosition) {
  // Strings of 24 bytes with each of the 256 byte values placed at each position 0 to 23.
  std::vector<std::string> inputs;
  for (std::size_t at = 0; at < 24; ++at)
    for (int b = 0; b < 256; ++b) {
      std::string s(24, 'a');
      s[at] = static_cast<char>(b);
      inputs.push_back(s);
    }
  const unsigned char tricky[] = {0x00, 0x01, 0x08, 0x0a, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x5b,
                                  0x5c, 0x5d, 0x7f, 0x80, 0xa0, 0xa2, 0xdc, 0xe2, 0xff};
  // at stops at 16 so that the pair at at and at+1 stays inside the 19-byte string.
  for (std::size_t at = 0; at < 17; ++at)
    for (unsigned char x : tricky)
      for (unsigned char y : tricky) {
        std::string s(19, 'b');
        s[at] = static_cast<char>(x);
        s[at + 1] = static_cast<char>(y);
        inputs.push_back(s);
      }
  // Texts that grow most as they are written, of every length around the block sizes.
  for (std::size_t n = 0; n < 70; ++n) {
    inputs.emplace_back(n, '"');
    inputs.emplace_back(n, '\x01');
    std::string mixed;
    for (std::size_t i = 0; i < n; ++i) mixed.push_back("a\n\x1f\\\xe2"[i % 5]);
    inputs.push_back(mixed);
  }
  for (const auto& s : inputs) {
    std::string out = "prefix";
    append_string(out, s);
    ASSERT_EQ(out, "prefix" + escaped_bytewise(s)) << testing::PrintToString(s);
  }
}

// Keys in byte order at every depth, for objects small enough to sort on the stack and larger.
TEST(JsonWrite, SortsKeysOfObjectsOfEverySize) {
  for (std::size_t n : {0, 1, 2, 15, 16, 17, 40}) {
    std::vector<std::string> keys;
    // Three key groups by first byte, B (0x42), a (0x61) and é (0xC3), each followed by the index;
    // std::string compares chars as unsigned, so std::sort gives the byte order the writer must
    // use and é keys come last.
    for (std::size_t i = 0; i < n; ++i) keys.push_back((i % 3 == 0 ? "B" : i % 3 == 1 ? "a" : "\xC3\xA9") + std::to_string(i));
    // Inserted in an order unlike the sorted one.
    bj::object o;
    for (std::size_t i = 0; i < n; ++i) {
      bj::object inner;
      inner["z"] = i;
      inner["y"] = nullptr;
      // For every n tested, 7 shares no factor with n, so (i * 7) % n reaches each key exactly
      // once, in a scrambled order.
      o[keys[(i * 7) % n]] = std::move(inner);
    }
    std::sort(keys.begin(), keys.end());
    std::string expected = "{";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) expected += ",";
      // The z value is read back from o because the scrambled insertion decides which i each key
      // received; the inner keys must come out as y before z.
      expected += "\"" + keys[i] + "\":{\"y\":null,\"z\":" + std::to_string(o.at(keys[i]).at("z").as_uint64()) + "}";
    }
    expected += "}";
    EXPECT_EQ(to_text(o), expected) << n << " members";
  }
}

TEST(JsonWrite, Numbers) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"1e3", "1000.0"},       {"1.5", "1.5"},         {"0.1", "0.1"},   {"-2.0", "-2.0"},
      {"1e16", "1e16"},        {"1e15", "1000000000000000.0"},           {"0.0001", "0.0001"},
      {"1e-7", "1e-7"},        {"1.25e-7", "1.25e-7"}, {"0.0", "0.0"},   {"12345678901234567890", "12345678901234567890"},
      {"-9223372036854775808", "-9223372036854775808"}, {"123.456", "123.456"},
  };
  // A whole double keeps .0, so 1e3 gives 1000.0; 1e15 stays fixed while 1e16 turns to exponent
  // form, and 0.0001 stays fixed while 1e-7 does not; integers beyond int64 keep every digit.
  for (const auto& c : cases) EXPECT_EQ(to_text(read(c.in).value()), c.out) << c.in;
}

TEST(JsonWrite, FixedOrderRecord) {
  std::string out;
  ObjectWriter w(out);
  // Members come out in call order, not sorted; an empty optional_string writes null and raw
  // inserts its text as it is.
  w.string("z", "1").optional_string("m", std::nullopt).number("a", 7).boolean("b", true).raw("r", "{}");
  w.close();
  EXPECT_EQ(out, R"({"z":"1","m":null,"a":7,"b":true,"r":{}})");
}
