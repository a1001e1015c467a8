// Hostile and oversized lines: the parsers give the events the rules say (usually none) and
// stay usable for the next line.
#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "parse/claude.hpp"
#include "parse/codex.hpp"
#include "testing/event_print.hpp"

using namespace korvel::event;
using korvel::parse::claude::ClaudeParser;
using korvel::parse::codex::CodexParser;
using Events = std::vector<BridgeEvent>;

namespace {

// 16 * 1024 * 1024 = 16,777,216 bytes, the size of the largest lines fed here.
constexpr std::size_t k16MiB = 16 * 1024 * 1024;

// These are the smallest lines each parser reads as a finished turn. Each is fed right after a bad
// line to show the bad line left the parser working.
const std::string kClaudeGood = R"({"type":"result","subtype":"success"})";
const std::string kCodexGood = R"({"type":"turn.completed"})";

// `depth` nested arrays around 1.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// A line to feed, plus a label printed when an expectation fails.
struct Bad {
  const char* what;
  std::string line;
};

// Every line here must give no events from either parser. The NUL case is built with an explicit
// length of 18, so the embedded \0 and the closing brace stay in the string. The 128-deep case has
// the line object at level 1 and 127 nested arrays inside it, one level over the limit. The last
// four break JSON only in members no parser reads, and the whole line is still refused.
std::vector<Bad> garbage() {
  return {
      {"invalid UTF-8 in a string", "{\"type\":\"result\",\"subtype\":\"succ\xff" "ess\"}"},
      {"invalid UTF-8 outside strings", "\xc3{\"type\":\"result\"}"},
      {"lone surrogate escape", R"({"type":"result","subtype":"\udc00"})"},
      {"NUL byte", std::string("{\"type\":\"result\"\0}", 18)},
      {"comment", R"({"type":"result" /* c */})"},
      {"single quotes", "{'type':'result'}"},
      {"unterminated string", R"({"type":"result)"},
      {"16 MiB of brackets", std::string(k16MiB, '[')},
      {"16 MiB of garbage", std::string(k16MiB, 'x')},
      {"object nested 128 deep", R"({"type":"result","x":)" + nested(127) + "}"},
      // The parsers build only the members they read; the others must be valid all the same.
      {"invalid UTF-8 in a member no parser reads", "{\"type\":\"result\",\"note\":{\"k\":\"\xff\"}}"},
      {"number beyond the double range in a member no parser reads", R"({"type":"result","cost":[1e400]})"},
      {"lone surrogate in a member no parser reads", R"({"type":"result","note":["\ud800"]})"},
      {"trailing comma in a member no parser reads", R"({"x":[1,],"type":"result"})"},
  };
}

}  // namespace

// Each bad line is followed by a good one on the same parser object. This checks that a refused
// line leaves no partial state that would change how the good line reads.
TEST(BadInput, GarbageGivesNothingAndTheParserGoesOn) {
  ClaudeParser claude;
  CodexParser codex;
  for (const auto& b : garbage()) {
    EXPECT_EQ(claude.feed_line(b.line), Events{}) << b.what;
    EXPECT_EQ(claude.feed_line(kClaudeGood), Events{TurnDone{}}) << "after " << b.what;
    EXPECT_EQ(codex.feed_line(b.line), Events{}) << b.what;
    EXPECT_EQ(codex.feed_line(kCodexGood), Events{TurnDone{}}) << "after " << b.what;
  }
}

// Depths are traced here: line object 1, message 2, content array 3, block object 4, and input
// arrays from 5. nested(123) puts the innermost array at 4 + 123 = 127 and is read, and its input
// comes back as the same text. nested(124) reaches 128, so the whole line gives nothing.
TEST(BadInput, NestingUpTo127LevelsIsRead) {
  // The line object is level 1, "input" 2 and deeper; 127 in all is allowed, 128 is refused.
  auto line = [](std::size_t input_depth) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"n","input":)" +
           nested(input_depth) + "}]}}";
  };
  ClaudeParser parser;
  auto ok = parser.feed_line(line(123));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(std::get<ToolUse>(ok[0]).input, nested(123));
  EXPECT_EQ(parser.feed_line(line(124)), Events{});
}

// decode_lossy turns the stray \xff into U+FFFD, encoded as EF BF BD. The line is then valid
// UTF-8, and the subtype reaches Other with the replacement character in it.
TEST(BadInput, LossilyDecodedLinesAreRead) {
  // The child-process reader replaces invalid bytes by U+FFFD before the parser sees the line.
  ClaudeParser parser;
  std::string line = korvel::utf8::decode_lossy("{\"type\":\"system\",\"subtype\":\"x\xff\"}");
  EXPECT_EQ(parser.feed_line(line), Events{Other{"system:x\xEF\xBF\xBD"}});
}

// A 16 MiB string is kept at full length in a text block, in a tool input and in a Codex agent
// message.
TEST(BadInput, SixteenMebibyteLinesAreRead) {
  std::string big(k16MiB, 'a');
  ClaudeParser claude;
  auto text = claude.feed_line(R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + big + "\"}]}}");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(std::get<Text>(text[0]).text.size(), k16MiB);

  auto tool = claude.feed_line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"n","input":{"s":")" +
                               big + "\",\"a\":1}}]}}");
  ASSERT_EQ(tool.size(), 1u);
  // The tool input is re-serialised with its keys sorted, so "a" comes before "s" even though it
  // was written after it.
  EXPECT_EQ(std::get<ToolUse>(tool[0]).input, R"({"a":1,"s":")" + big + "\"}");
  EXPECT_EQ(claude.feed_line(kClaudeGood), Events{TurnDone{}});

  // Many small values cost far more memory than their text; a 2 MiB array of them still reads.
  std::string many = "[0";
  while (many.size() < 2 * 1024 * 1024) many += ",0";
  // many is "[0" followed by ",0" pairs until it reaches at least 2 MiB, which is about a million
  // zero elements. The input comes back as the same text once its closing bracket is added.
  auto wide = claude.feed_line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"n","input":)" +
                               many + "]}]}}");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(std::get<ToolUse>(wide[0]).input, many + "]");

  CodexParser codex;
  auto message = codex.feed_line(R"({"type":"item.completed","item":{"type":"agent_message","text":")" + big + "\"}}");
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(std::get<Text>(message[0]).text.size(), k16MiB);
}

// Members of the wrong type fall back to defaults. With no string result or subtype the reason is
// "error", and a non-object usage gives zero counts. For Codex, a non-string id gets call-1, a
// server that isn't a string gives no server, a non-string tool or result gives "", and missing
// arguments give "{}". An item type that isn't a string gives an empty unknown_item suffix.
TEST(BadInput, WrongTypesEverywhereGiveTheFallbacks) {
  ClaudeParser claude;
  EXPECT_EQ(claude.feed_line(R"({"type":"result","subtype":1,"is_error":1,"result":[],"usage":[1],"terminal_reason":2})"),
            (Events{Usage{}, TurnDone{"error"}}));
  EXPECT_EQ(claude.feed_line(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":[],"content":5}]}})"),
            (Events{ToolResult{"", "", false}}));
  CodexParser codex;
  EXPECT_EQ(codex.feed_line(R"({"type":"item.completed","item":{"type":"mcp_tool_call","id":3,"server":4,"tool":5,"result":6,"status":7}})"),
            (Events{ToolUse{"call-1", std::nullopt, "", "{}"}, ToolResult{"call-1", "", false}}));
  EXPECT_EQ(codex.feed_line(R"({"type":"item.completed","item":{"type":[],"id":"x"}})"), (Events{Other{"unknown_item:"}}));
}
