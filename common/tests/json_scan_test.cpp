#include "common/json_scan.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel::json::scan;

namespace {

// Writes every event as text: "o0" an object at depth 0, "k1:a" the key "a" at depth 1, ...
class Recorder : public Scanner<Recorder> {
 public:
  std::string trace;
  std::string stop_at_key;  // a key that stops the scan

  bool value(Kind kind, error_code&) {
    static constexpr char letters[] = "oasntfz";
    trace += letters[static_cast<int>(kind)];
    trace += std::to_string(depth()) + ' ';
    return true;
  }
  bool key(std::string_view k, error_code& ec) {
    trace += "k" + std::to_string(depth()) + ":" + std::string(k) + ' ';
    if (k != stop_at_key) return true;
    ec = boost::json::error::syntax;
    return false;
  }
};

}  // namespace

TEST(JsonScan, KindsDepthsAndWholeKeys) {
  struct Case {
    std::string_view text;
    std::string_view trace;
  } cases[] = {
      {R"({"a":[1,"s",true,false,null],"b":{}})", "o0 k1:a a1 n2 s2 t2 f2 z2 k1:b o1 "},
      {R"([[{"x":-1.5e3}]])", "a0 a1 o2 k3:x n3 "},
      {R"({"a\u0062c\n":1})", "o0 k1:abc\n n1 "},
      {"7", "n0 "},
      {"[1e999]", "a0 n1 "},  // finiteness is the reader's check, not the scan's
  };
  for (const auto& c : cases) {
    auto scanned = run(c.text, Recorder{});
    EXPECT_TRUE(scanned.whole) << c.text;
    EXPECT_EQ(scanned.handler.trace, c.trace) << c.text;
  }
}

TEST(JsonScan, WholeMeansOneValueAndNoStop) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    std::size_t max_depth;
    bool whole;
  } cases[] = {
      {" {} \r\n\t", 127, true}, {"{} x", 127, false},       {"{} {}", 127, false},
      {"", 127, false},          {"{\"a\":", 127, false},     {"[1,]", 127, false},
      {nested(127), 127, true},  {nested(128), 127, false}, {nested(3), 2, false},
      {R"({"go":1,"stop":2})", 127, false},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.stop_at_key = "stop";
    EXPECT_EQ(run(c.text, std::move(r), c.max_depth).whole, c.whole) << c.text;
  }
}

TEST(JsonScan, DuplicateKeysAtAnyDepth) {
  struct Case {
    std::string_view text;
    bool duplicate;
  } cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"b":{"a":2}})", false},
      {R"([{"a":1},{"a":2}])", false},          // sibling objects each name it once
      {R"({"x":{"k":1},"y":{"k":2}})", false},
      {R"({"x":{"k":1},"y":{"k":2,"k":3}})", true},
      {R"({"a":{"b":{"c":1}},"b":2,"c":3})", false},
      {R"([{"x":{"k":1,"k":1}}])", true},
      {R"({"k":1,"\u006b":2})", true},          // the same key once escaped
      {R"({"ab":1,"a":{},"b":2})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_duplicate_keys(c.text), c.duplicate) << c.text;
}

TEST(JsonScan, OuterObjectRepeats) {
  struct Case {
    std::string_view text;
    std::initializer_list<std::string_view> keys;
    bool repeats;
  } cases[] = {
      {R"({"a":1,"a":2})", {}, true},
      {R"({"a":{"k":1,"k":2}})", {}, false},  // inner objects are not looked at
      {R"([{"a":1,"a":2}])", {}, false},      // nor objects inside an outer array
      {R"({"a":{},"b":1,"a":2})", {}, true},
      {R"({"x":1,"x":2,"result":1})", {"result", "is_error"}, false},
      {R"({"result":1,"is_error":true,"result":2})", {"result", "is_error"}, true},
      {R"({"result":{"is_error":1},"is_error":false})", {"result", "is_error"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(outer_object_repeats(c.text, c.keys), c.repeats) << c.text;
}

TEST(JsonScan, OnlyJsonSpace) {
  EXPECT_TRUE(only_json_space(""));
  EXPECT_TRUE(only_json_space(" \t\r\n"));
  for (std::string_view s : {"\f", "\v", " x", "\xc2\xa0"}) EXPECT_FALSE(only_json_space(s)) << s;
}
