#include "common/json_scan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/json.hpp"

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

namespace {

// Same kind and same contents at every depth (int64 1 and uint64 1 differ here).
bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    return true;
  }
  if (a.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

// The reader takes `text` whole exactly when json::read does, with the same value, and measures the
// compact text that to_text writes for it. Read as an object with some members kept, on a reader
// that has read every text before, it takes exactly the objects that json::read takes and builds
// their kept members only. Written canonically, it gives the text that to_text writes for the value
// json::read builds, after what the output held, and leaves the output as it was where it fails.
void expect_reads_like_read(std::string_view text) {
  SCOPED_TRACE(std::string(text.substr(0, 120)));
  auto expected = korvel::json::read(text);
  Reader r(text);
  auto got = r.value();
  const bool whole = got && r.finish();
  ASSERT_EQ(whole, expected.has_value());

  static Reader reused;
  static const std::string_view kept[] = {"a", "x\ny"};
  reused.reset(text);
  const boost::json::monotonic_resource memory;
  auto object = reused.object_in(boost::json::storage_ptr(), kept);
  const bool object_whole = object && reused.finish();
  ASSERT_EQ(object_whole, whole && expected->is_object());
  if (object_whole) {
    boost::json::object members;
    for (const auto& m : expected->get_object())
      if (std::find(std::begin(kept), std::end(kept), m.key()) != std::end(kept)) members[m.key()] = m.value();
    EXPECT_TRUE(same(*object, members)) << korvel::json::to_text(*object);
  }

  static Reader writer;
  writer.reset(text);
  std::string written = "x";
  const bool canonical = writer.canonical(written);
  if (!canonical) {
    EXPECT_EQ(written, "x");
  }
  ASSERT_EQ(canonical && writer.finish(), whole);

  if (!whole) return;
  EXPECT_TRUE(same(got->value, *expected)) << korvel::json::to_text(got->value);
  EXPECT_EQ(got->text_size, korvel::json::to_text(*expected).size());
  EXPECT_EQ(written, "x" + korvel::json::to_text(*expected));
}

}  // namespace

TEST(JsonReader, AgreesWithTheStrictReader) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string cases[] = {
      // structure and white space
      "{}", "[]", " \t\r\n[ 1 , 2 ]\n", "{\"a\" : [ ] , \"b\":{ }}", "[1,]", "{\"a\":1,}", "[,1]", "{\"a\"}",
      "{\"a\":}", "{1:2}", "[1 2]", "[", "]", "", " ", "[1]]", "[1] [2]", "[1]x", "\f1", "[\v]", "[1]\f",
      nested(127), nested(128), "[" + nested(126) + "]", "{\"a\":" + nested(126) + "}", "{\"a\":" + nested(127) + "}",
      // literals
      "true", "false", "null", "[true,false,null]", "tru", "nulll", "[nul]", "True", "[truefalse]",
      // numbers
      "0", "-0", "1", "-1", "01", "-01", "1.", ".5", "1.5", "-1.5e3", "1e3", "1E+3", "1e-3", "1e", "1e+", "+1",
      "--1", "1-", "0x10", "123456789012345678", "-123456789012345678", "1234567890123456789",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "1e308", "1e309", "-1e400", "2.2250738585072014e-308",
      "4.9e-324", "1e-400", "0.1", "0.30000000000000004", "123.456e-7", "[1,-2,3.5,1e2]", "[0,00]", "1.0",
      // strings and escapes
      R"("")", R"("abc")", R"("a\"b\\c\/d\be\ff\ng\rh\ti")", R"("\u0000\u001f\u0020\u007f")", R"("\u00e9\u20ac")",
      R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ud83d\ud83d")",
      R"("\u12")", R"("\u12g4")", R"("\x")", R"("\)", R"("abc)", "\"a\tb\"", "\"a\nb\"", "\"\x01\"", "\"\x7f\"",
      R"("\u0022\u005c\u002f")", R"({"\u0061":1,"a":2})", R"({"k":1,"k":{"k":2,"k":3}})",
      R"([{"a":1,"b":2,"a":3}])", R"({"x\ny":"\t"})",
      // written canonically: members put in order, repeats dropped, escapes the writer's way
      R"({"b":1,"a":2})", R"({"a":1,"b":2,"a":3,"c":4,"b":5})", R"({"b":{"d":1,"c":[{"z":1,"y":2}]},"a":"\/"})",
      R"({"\"":1,"#":2})", R"({"\u00e9":1,"z":2,"\u0041":3})", R"({"\u0062":{"\u0064":1,"\u0063":2},"\u0061":3})",
      R"({"b":[{"b":1,"a":2},{"d":3,"c":4}],"a":{"y":{"x":1,"w":2},"v":3}})", R"({"a\u0000":1,"a":2,"a\n":3})",
      R"("\u001F\u001f\u0008\u000A\u000b")", R"("\u001F")", R"(["\u001e","\u0008"])", R"("\u0041\/\"\\")", R"(["\u007f",  "a" ,"\ud83d\ude00"])",
      "[1e2, -0, 1E16, 1e15, 1.50, -0.0, 0e5, 18446744073709551615, -9223372036854775808]",
      R"({"q":0,"p":1,"o":2,"n":3,"m":4,"l":5,"k":6,"j":7,"i":8,"h":9,"g":10,"f":11,"e":12,"d":13,"c":14,"b":15,"a":16,"b":17})",
      // members that a reader of some keys drops are checked all the same
      "{\"k\":" + nested(127) + "}", "{\"k\":" + nested(126) + ",\"a\":[]}", R"({"k":1e400,"a":1})",
      R"({"a":1,"k":[1,]})", "{\"k\":\"\xc3\",\"a\":1}", R"({"k":{"a":1,"b":[{"a":2}]},"a":"\u0000"})",
      R"({"k":"\ud800","a":1})", R"({"k":tru,"a":1})",
      // UTF-8
      "\"\xc3\xa9\"", "\"\xe2\x82\xac\"", "\"\xf0\x9f\x98\x80\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xc3\"", "\"\xe2\x82\"", "\"\x80\"",
      "{\"\xff\":1}", "\"\xef\xbb\xbf\"", "\xef\xbb\xbf{}",
  };
  for (const auto& text : cases) expect_reads_like_read(text);
}

// Every lead byte with every second byte, each at every offset across the 16-byte scan and its tail.
TEST(JsonReader, Utf8SequencesAgreeWithTheStrictReader) {
  for (int lead = 0x80; lead <= 0xff; ++lead)
    for (int second = 0; second <= 0xff; ++second)
      for (std::string_view rest : {"", "\x80", "\x80\x80", "\xbf\xbf\xbf", "\x7f\x80"}) {
        for (std::size_t offset : {0, 13, 15}) {
          if (second == '"' || second == '\\') continue;
          std::string text = "\"" + std::string(offset, 'a');
          text += static_cast<char>(lead);
          text += static_cast<char>(second);
          text.append(rest);
          text += "bc\"";
          auto expected = korvel::json::read(text);
          Reader r(text);
          auto got = r.value();
          ASSERT_EQ(got && r.finish(), expected.has_value()) << std::hex << lead << ' ' << second << ' ' << rest.size();
          if (got) {
            EXPECT_EQ(got->value, *expected);
          }
        }
      }
}

// Texts strung together from JSON pieces at random (a fixed seed): the reader and json::read agree
// on every one, valid or not.
TEST(JsonReader, RandomTextsAgreeWithTheStrictReader) {
  const std::string_view pieces[] = {
      "[", "]", "{", "}", ",", ":", " ", "\"a\"", "\"k\"", "\"\\n\\\"\"", "\"\\u00e9\"", "\"\\ud83d\\ude00\"",
      "\"\xc3\xa9\"", "\"\\u0001x\"", "0", "-1", "12", "1.5", "1e400", "-0", "true", "null", "\"", "\\",
      "\"\\ud800\"", "123456789012345678901234567890",
  };
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::size_t valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::uint64_t n = next() % 12 + 1; n > 0; --n) text += pieces[next() % std::size(pieces)];
    expect_reads_like_read(text);
    if (korvel::json::read(text)) ++valid;
  }
  EXPECT_GT(valid, 1000u);  // the mix makes many valid texts, not only refusals
}

TEST(JsonReader, WalksAnOuterStructureAndTakesValuesWhole) {
  Reader r(R"( {"id" : "x\ty", "v":[1,{"a":"b"}] } )");
  bool closed = true;
  ASSERT_TRUE(r.enter('{'));
  EXPECT_EQ(r.string(), "id");
  ASSERT_TRUE(r.consume(':'));
  EXPECT_EQ(r.string(), "x\ty");
  ASSERT_TRUE(r.next('}', closed));
  EXPECT_FALSE(closed);
  EXPECT_EQ(r.string(), "v");
  ASSERT_TRUE(r.consume(':'));
  auto v = r.value();
  ASSERT_TRUE(v);
  EXPECT_EQ(korvel::json::to_text(v->value), R"([1,{"a":"b"}])");
  EXPECT_EQ(v->text_size, 13u);
  ASSERT_TRUE(r.next('}', closed));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(r.finish());

  // Depth counts the caller's containers too.
  std::string deep = "[" + std::string(126, '[') + std::string(126, ']') + "]";
  Reader ok(deep);
  ASSERT_TRUE(ok.enter('['));
  EXPECT_TRUE(ok.value());
  std::string deeper = "[" + std::string(127, '[') + std::string(127, ']') + "]";
  Reader refused(deeper);
  ASSERT_TRUE(refused.enter('['));
  EXPECT_FALSE(refused.value());
}
