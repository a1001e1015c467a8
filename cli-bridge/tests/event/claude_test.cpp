/*
 * These tests check the Claude Code output-line parser. Each line is fed to a ClaudeParser and
 * must give exactly the listed events in order. run keeps one parser for all cases of a test, so
 * each case also checks that earlier lines leave nothing behind that changes later results. The
 * tests are grouped by line type: lines that are not events, system lines, assistant content
 * blocks, tool-use names and inputs, user tool results, stream deltas, and result lines.
 */
#include "parse/claude.hpp"

#include <gtest/gtest.h>

#include "testing/event_print.hpp"

using namespace korvel::event;
using korvel::parse::claude::ClaudeParser;
using Events = std::vector<BridgeEvent>;

namespace {

// A labelled line and the exact event sequence it must give.
struct Case {
  const char* what;
  std::string line;
  Events want;
};

// All cases share one parser and are fed in order. A failure prints the label and the raw line.
void run(const std::vector<Case>& cases) {
  ClaudeParser parser;
  for (const auto& c : cases) EXPECT_EQ(parser.feed_line(c.line), c.want) << c.what << "\n  line: " << c.line;
}

// Builds a Text of kind Final, which whole assistant text blocks give; stream-event text deltas
// give the Delta kind instead.
Text final_text(std::string t) { return Text{std::move(t), TextKind::Final}; }

}  // namespace

// Anything that is not one complete JSON object with a known, exactly cased string type gives
// nothing. This also covers known types missing their message or content. A number beyond the
// double range refuses the whole line even though no parser reads that member.
TEST(ClaudeParser, LinesThatAreNotEventObjectsGiveNothing) {
  run({
      {"blank", "", {}},
      {"white space only", " \t\r\n\u00a0\u3000", {}},
      {"array", R"([{"type":"result"}])", {}},
      {"number", "42", {}},
      {"string", R"("result")", {}},
      {"not JSON", "### (driver) interrupt sent", {}},
      {"truncated object", R"({"type":"result")", {}},
      {"two values", R"({"type":"result"} {"type":"result"})", {}},
      {"trailing comma", R"({"type":"result",})", {}},
      {"type missing", R"({"subtype":"init"})", {}},
      {"type not a string", R"({"type":1})", {}},
      {"unknown type", R"({"type":"control_response","response":{"subtype":"success"}})", {}},
      {"rate limit event", R"({"type":"rate_limit_event"})", {}},
      {"type differs in case", R"({"type":"Result"})", {}},
      {"assistant without message", R"({"type":"assistant"})", {}},
      {"assistant message not an object", R"({"type":"assistant","message":"hi"})", {}},
      {"assistant content missing", R"({"type":"assistant","message":{}})", {}},
      {"assistant content a number", R"({"type":"assistant","message":{"content":5}})", {}},
      {"number beyond the double range", R"({"type":"result","subtype":"success","x":1e400})", {}},
  });
}

// No-break spaces, U+2028 and the line feed around the object are stripped, so the object inside
// still reads as a finished turn.
TEST(ClaudeParser, SurroundingUnicodeWhiteSpaceIsStripped) {
  run({{"spaces, no-break spaces and a line feed",
        "\u00a0 {\"type\":\"result\",\"subtype\":\"success\"}\u2028\n",
        {TurnDone{}}}});
}

// An init with a string session_id gives Session first, then Init. Tools keep only string entries.
// MCP servers keep only objects with both a string name and a string status, which drops "x", 3
// and "y". Any other subtype gives Other "system:" plus the subtype, which is empty when it is
// missing or not a string. "Init" in capitals is not matched as init.
TEST(ClaudeParser, SystemLines) {
  run({
      {"init with everything",
       R"({"type":"system","subtype":"init","session_id":"s1","model":"m","tools":["mcp__korvel__a",7,"Bash"],)"
       R"("mcp_servers":[{"name":"korvel","status":"connected","source":"dynamic"},{"name":"x"},3,)"
       R"({"name":"y","status":1},{"name":"z","status":"failed"}],"apiKeySource":"none"})",
       {Session{"s1"}, Init{"m", {"mcp__korvel__a", "Bash"}, {{"korvel", "connected"}, {"z", "failed"}}, "none"}}},
      {"init without session id", R"({"type":"system","subtype":"init"})", {Init{}}},
      {"init with non-string members", R"({"type":"system","subtype":"init","session_id":1,"model":null,)"
                                       R"("tools":"Bash","mcp_servers":{},"apiKeySource":false})",
       {Init{}}},
      {"other subtype", R"({"type":"system","subtype":"api_retry","attempt":1})", {Other{"system:api_retry"}}},
      {"no subtype", R"({"type":"system"})", {Other{"system:"}}},
      {"subtype not a string", R"({"type":"system","subtype":["init"]})", {Other{"system:"}}},
      {"subtype Init in capitals", R"({"type":"system","subtype":"Init"})", {Other{"system:Init"}}},
  });
}

// String content becomes one final text. A text block needs a string text, and an empty one still
// counts. Thinking blocks with empty or missing thinking are dropped, and so is redacted_thinking.
// Blocks without a string type are skipped silently. An unknown string type gives Other with that
// type, even when it is empty. The order of blocks is kept.
TEST(ClaudeParser, AssistantBlocks) {
  run({
      {"string content", R"({"type":"assistant","message":{"content":"hello"}})", {final_text("hello")}},
      {"text blocks, empty text included",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":""}]}})",
       {final_text("a"), final_text("")}},
      {"text block without text, non-object and untyped blocks",
       R"({"type":"assistant","message":{"content":[{"type":"text"},{"type":"text","text":3},"x",{"text":"y"},{"type":4}]}})",
       {}},
      {"thinking, empty thinking, redacted thinking",
       R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hmm"},)"
       R"({"type":"thinking","thinking":""},{"type":"thinking"},{"type":"redacted_thinking","data":"zz"}]}})",
       {Thinking{"hmm"}}},
      {"unknown block type",
       R"({"type":"assistant","message":{"content":[{"type":"image","source":{}},{"type":""}]}})",
       {Other{"unknown_item:assistant_block:image"}, Other{"unknown_item:assistant_block:"}}},
      {"blocks keep their order",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"1"},{"type":"thinking","thinking":"2"},)"
       R"({"type":"tool_use","id":"t","name":"mcp__korvel__echo","input":{}},{"type":"text","text":"3"}]}})",
       {final_text("1"), Thinking{"2"}, ToolUse{"t", "korvel", "echo", "{}"}, final_text("3")}},
  });
}

// A name is split only when it starts with lower-case "mcp__" and contains a second "__". The
// split is at that second separator, so "mcp__a__b__c" gives server a and tool b__c, and
// "mcp____echo" gives an empty server. The input is re-serialised compactly with keys sorted at
// every depth: a missing input gives "{}" and null stays "null". An id or name that isn't a string
// becomes "". mcp_tool_use and server_tool_use blocks keep the name unsplit.
TEST(ClaudeParser, ToolUseNamesAndInputs) {
  auto block = [](std::string members) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use",)" + members + "}]}}";
  };
  run({
      {"mcp tool of korvel", block(R"("id":"t1","name":"mcp__korvel__echo","input":{"text":"ping"})"),
       {ToolUse{"t1", "korvel", "echo", R"({"text":"ping"})"}}},
      {"prefix without a second separator", block(R"("id":"t","name":"mcp__korvel","input":{})"),
       {ToolUse{"t", std::nullopt, "mcp__korvel", "{}"}}},
      {"empty server name", block(R"("id":"t","name":"mcp____echo","input":{})"), {ToolUse{"t", "", "echo", "{}"}}},
      {"first separator splits", block(R"("id":"t","name":"mcp__a__b__c","input":{})"),
       {ToolUse{"t", "a", "b__c", "{}"}}},
      {"bare prefix", block(R"("id":"t","name":"mcp__","input":{})"), {ToolUse{"t", std::nullopt, "mcp__", "{}"}}},
      {"native tool", block(R"("id":"t","name":"Bash","input":{"command":"ls"})"),
       {ToolUse{"t", std::nullopt, "Bash", R"({"command":"ls"})"}}},
      {"prefix in other case", block(R"("id":"t","name":"MCP__korvel__echo","input":{})"),
       {ToolUse{"t", std::nullopt, "MCP__korvel__echo", "{}"}}},
      {"no input", block(R"("id":"t","name":"mcp__korvel__echo")"), {ToolUse{"t", "korvel", "echo", "{}"}}},
      {"keys sorted at every depth, no spaces",
       block(R"("id":"t","name":"mcp__korvel__x","input":{ "b" : 1, "a" : {"z":[1, 2.5, true], "y":null} })"),
       {ToolUse{"t", "korvel", "x", R"({"a":{"y":null,"z":[1,2.5,true]},"b":1})"}}},
      {"input of another JSON type", block(R"("id":"t","name":"n","input":[1,"\u0001"])"),
       {ToolUse{"t", std::nullopt, "n", R"([1,"\u0001"])"}}},
      {"null input", block(R"("id":"t","name":"n","input":null)"), {ToolUse{"t", std::nullopt, "n", "null"}}},
      {"id and name not strings", block(R"("id":5,"name":["x"])"), {ToolUse{"", std::nullopt, "", "{}"}}},
      {"mcp_tool_use keeps the whole name",
       R"({"type":"assistant","message":{"content":[{"type":"mcp_tool_use","id":"m","name":"mcp__korvel__echo","input":{"b":2,"a":1}},)"
       R"({"type":"server_tool_use","id":"s","name":"web_search"}]}})",
       {ToolUse{"m", std::nullopt, "mcp__korvel__echo", R"({"a":1,"b":2})"}, ToolUse{"s", std::nullopt, "web_search", "{}"}}},
  });
}

// Array content joins only the string texts of text parts with "\n", giving "a\nb" here. String
// content is taken as it is. Any other content gives "". The error flag is set only by the literal
// true. A missing tool_use_id becomes "". Non-tool_result elements are skipped, and string message
// content gives no event.
TEST(ClaudeParser, UserToolResults) {
  run({
      {"text parts around an image",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[)"
       R"({"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"},{"type":"text","text":7},"s"]}]}})",
       {ToolResult{"t", "a\nb", false}}},
      {"string content and error flag",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"boom","is_error":true}]}})",
       {ToolResult{"t", "boom", true}}},
      {"is_error must be the literal true",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":"true"},)"
       R"({"type":"tool_result","content":{"text":"x"},"is_error":1}]}})",
       {ToolResult{"t", "", false}, ToolResult{"", "", false}}},
      {"other elements skipped",
       R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user]"},1,)"
       R"({"type":"tool_result","tool_use_id":"u","content":[]}]}})",
       {ToolResult{"u", "", false}}},
      {"string content gives nothing", R"({"type":"user","message":{"content":"hi"}})", {}},
      {"no message", R"({"type":"user"})", {}},
  });
}

// Only content_block_delta events give output. A text_delta with string text gives a Delta text,
// even when empty. A non-empty thinking_delta gives Thinking. input_json_delta, other event types
// and non-object members give nothing.
TEST(ClaudeParser, StreamEvents) {
  auto delta = [](std::string d) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":)" + d + "}}";
  };
  run({
      {"text delta", delta(R"({"type":"text_delta","text":"He"})"), {Text{"He", TextKind::Delta}}},
      {"empty text delta", delta(R"({"type":"text_delta","text":""})"), {Text{"", TextKind::Delta}}},
      {"text delta without text", delta(R"({"type":"text_delta"})"), {}},
      {"thinking delta", delta(R"({"type":"thinking_delta","thinking":"so"})"), {Thinking{"so"}}},
      {"empty thinking delta", delta(R"({"type":"thinking_delta","thinking":""})"), {}},
      {"input json delta", delta(R"({"type":"input_json_delta","partial_json":"{"})"), {}},
      {"delta not an object", delta(R"("x")"), {}},
      {"other event type", R"({"type":"stream_event","event":{"type":"message_start","message":{}}})", {}},
      {"event not an object", R"({"type":"stream_event","event":[]})", {}},
  });
}

// A present usage member gives Usage before TurnDone, with zero counts when it is not an object.
// Each count must be a non-negative integer that fits in 64 bits: -1, 1.0, "5" and 1e2 all read 0.
// 18446744073709551615 is kept as UINT64_MAX, while one more reads 0. A success subtype without
// literal is_error true is no error. On failure, aborted_streaming or aborted_tools give
// "interrupted", otherwise the reason is the non-empty result, then the subtype, then "error".
TEST(ClaudeParser, ResultLines) {
  run({
      {"success with usage",
       R"({"type":"result","subtype":"success","is_error":false,"usage":{"input_tokens":24,"cache_read_input_tokens":6,)"
       R"("cache_creation_input_tokens":4,"output_tokens":14}})",
       {Usage{24, 6, 4, 14, 0}, TurnDone{}}},
      {"usage with bad counts reads 0",
       R"({"type":"result","subtype":"success","usage":{"input_tokens":-1,"cache_read_input_tokens":1.0,)"
       R"("cache_creation_input_tokens":"5","output_tokens":1e2}})",
       {Usage{}, TurnDone{}}},
      {"largest count", R"({"type":"result","subtype":"success","usage":{"input_tokens":18446744073709551615,"output_tokens":18446744073709551616}})",
       {Usage{UINT64_MAX, 0, 0, 0, 0}, TurnDone{}}},
      {"usage not an object", R"({"type":"result","subtype":"success","usage":null})", {Usage{}, TurnDone{}}},
      {"is_error with success subtype takes the result text",
       R"({"type":"result","subtype":"success","is_error":true,"result":"Failed to authenticate"})",
       {TurnDone{"Failed to authenticate"}}},
      {"aborted streaming after success is no error",
       R"({"type":"result","subtype":"success","terminal_reason":"aborted_streaming"})", {TurnDone{}}},
      {"aborted streaming after a failure is interrupted",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming","result":"x"})",
       {TurnDone{"interrupted"}}},
      {"aborted tools after a failure is interrupted",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_tools","result":"x"})",
       {TurnDone{"interrupted"}}},
      {"aborted tools after success is no error",
       R"({"type":"result","subtype":"success","terminal_reason":"aborted_tools"})", {TurnDone{}}},
      {"another terminal reason keeps the result text",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted","result":"x"})",
       {TurnDone{"x"}}},
      {"empty result falls back to the subtype",
       R"({"type":"result","subtype":"error_max_turns","result":""})", {TurnDone{"error_max_turns"}}},
      {"neither result nor subtype", R"({"type":"result","is_error":true})", {TurnDone{"error"}}},
      {"empty subtype", R"({"type":"result","subtype":""})", {TurnDone{"error"}}},
      {"is_error not the literal true", R"({"type":"result","subtype":"success","is_error":"yes"})", {TurnDone{}}},
  });
}
