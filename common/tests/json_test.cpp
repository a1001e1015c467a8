#include "common/json.hpp"
#include "common/json_scan.hpp"

#include <gtest/gtest.h>

using namespace korvel::json;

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
  auto r = read(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReadError::too_deep);
}

TEST(JsonRead, DuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(scan::has_duplicate_keys(R"({"a":1,"b":{"a":2}})"));
  EXPECT_TRUE(scan::has_duplicate_keys(R"({"a":1,"a":2})"));
  EXPECT_TRUE(scan::has_duplicate_keys(R"([{"x":{"k":1,"k":1}}])"));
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
  for (auto k : {"neg", "f", "e", "huge", "str", "missing"}) EXPECT_EQ(count_member(o, k), 0u) << k;
  EXPECT_TRUE(true_member(o, "t"));
  EXPECT_FALSE(true_member(o, "one"));
  EXPECT_FALSE(true_member(o, "missing"));
}

TEST(JsonWrite, SortedCompactAndEscaped) {
  auto v = read(R"({"b":[1,{"z":null,"a":false}],"a":"q\"\\\n\u0001\u007f","c":-5})").value();
  EXPECT_EQ(to_text(v), R"({"a":"q\"\\\n\u0001)" "\x7f" R"(","b":[1,{"a":false,"z":null}],"c":-5})");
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
  for (const auto& c : cases) EXPECT_EQ(to_text(read(c.in).value()), c.out) << c.in;
}

TEST(JsonWrite, FixedOrderRecord) {
  std::string out;
  ObjectWriter w(out);
  w.string("z", "1").optional_string("m", std::nullopt).number("a", 7).boolean("b", true).raw("r", "{}");
  w.close();
  EXPECT_EQ(out, R"({"z":"1","m":null,"a":7,"b":true,"r":{}})");
}
