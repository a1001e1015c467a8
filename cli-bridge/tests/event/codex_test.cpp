/*
 * These tests check the Codex output-line parser. Each Turn gets a fresh CodexParser and feeds its
 * lines in order, because the parser carries state between lines: started tool items still waiting
 * for their completion, and a counter for generated call-N ids. The tests cover top-level event
 * types, items that are not tools, native tools reported once, MCP call pairing, how an MCP
 * result's text and error flag are chosen, and call_id driven directly.
 */
#include "parse/codex.hpp"

#include <gtest/gtest.h>

#include "testing/event_print.hpp"

using namespace korvel::event;
using korvel::parse::codex::CodexParser;
using Events = std::vector<BridgeEvent>;

namespace {

// One turn: lines fed in order to one parser, each with the events it must give.
struct Step {
  std::string line;
  Events want;
};

// A labelled sequence of steps that share one parser.
struct Turn {
  const char* what;
  std::vector<Step> steps;
};

// A new parser per turn makes generated ids restart at call-1 and keeps pending calls from leaking
// into the next turn. A failure names the step index.
void run(const std::vector<Turn>& turns) {
  for (const auto& t : turns) {
    CodexParser parser;
    for (std::size_t i = 0; i < t.steps.size(); ++i)
      EXPECT_EQ(parser.feed_line(t.steps[i].line), t.steps[i].want)
          << t.what << ", line " << i << ": " << t.steps[i].line;
  }
}

// Wraps an item's JSON text in an item.started or item.completed line.
std::string started(std::string item) { return R"({"type":"item.started","item":)" + item + "}"; }
std::string completed(std::string item) { return R"({"type":"item.completed","item":)" + item + "}"; }

}  // namespace

TEST(CodexParser, EventTypes) {
  run({
      {"a plain turn",
       {{R"({"type":"thread.started","thread_id":"th-1"})", {Session{"th-1"}}},
        {R"({"type":"turn.started"})", {}},
        {completed(R"({"id":"item_1","type":"agent_message","text":"hi"})"), {Text{"hi", TextKind::Final}}},
        {R"({"type":"turn.completed","usage":{"input_tokens":63,"cached_input_tokens":15,"cache_write_input_tokens":2,)"
         R"("output_tokens":27,"reasoning_output_tokens":6}})",
         {Usage{63, 15, 2, 27, 6}, TurnDone{}}}}},
      {"odd lines",
       {{"", {}},
        {"not json", {}},
        {"[1]", {}},
        {R"({"type":7})", {}},
        {R"({"type":"thread.started"})", {}},
        {R"({"type":"thread.started","thread_id":1})", {}},
        {R"({"type":"turn.completed"})", {TurnDone{}}},
        {R"({"type":"turn.completed","usage":"x"})", {Usage{}, TurnDone{}}},
        {R"({"type":"turn.completed","usage":{"input_tokens":-3,"output_tokens":2.0}})", {Usage{}, TurnDone{}}},
        {R"({"type":"session.configured"})", {}}}},
      {"failures and errors",
       {{R"({"type":"turn.failed","error":{"message":"unexpected status 401"}})", {TurnDone{"unexpected status 401"}}},
        {R"({"type":"turn.failed","error":{"message":""}})", {TurnDone{"error"}}},
        {R"({"type":"turn.failed","error":"boom"})", {TurnDone{"error"}}},
        {R"({"type":"turn.failed"})", {TurnDone{"error"}}},
        {R"({"type":"error","message":"Reconnecting... 1/5"})", {Other{"error: Reconnecting... 1/5"}}},
        {R"({"type":"error","message":""})", {Other{"error: "}}},
        {R"({"type":"error"})", {Other{"error: error"}}},
        {R"({"type":"error","message":5})", {Other{"error: error"}}}}},
  });
}

TEST(CodexParser, ItemsThatAreNotTools) {
  run({{"messages, reasoning, errors, unknown items",
        {{started(R"({"id":"i1","type":"agent_message","text":"a"})"), {Other{"unknown_item:agent_message"}}},
         {completed(R"({"id":"i1","type":"agent_message","text":""})"), {Text{"", TextKind::Final}}},
         {completed(R"({"id":"i1","type":"agent_message"})"), {}},
         {started(R"({"id":"r","type":"reasoning","text":"t"})"), {Other{"unknown_item:reasoning"}}},
         {completed(R"({"id":"r","type":"reasoning","text":"thought"})"), {Thinking{"thought"}}},
         {completed(R"({"id":"r","type":"reasoning","text":""})"), {}},
         {started(R"({"id":"e","type":"error","message":"m"})"), {Other{"error: m"}}},
         {completed(R"({"id":"e","type":"error"})"), {Other{"error: error"}}},
         {started(R"({"id":"x","type":"todo_list"})"), {Other{"unknown_item:todo_list"}}},
         {completed(R"({"id":"x","type":"todo_list"})"), {Other{"unknown_item:todo_list"}}},
         {completed(R"({"id":"x"})"), {Other{"unknown_item:"}}},
         {completed(R"("just text")"), {Other{"unknown_item:"}}},
         {R"({"type":"item.started"})", {Other{"unknown_item:"}}},
         {R"({"type":"item.completed"})", {Other{"unknown_item:"}}}}}});
}

// command_execution, file_change and web_search give one ToolUse at their start. A completion
// whose id matches gives nothing, and a completion alone gives the use. The input holds the type's
// argument member, with keys sorted, even when it is null, and is "{}" without one. Without ids,
// starts get call-1 and call-2. A completion takes the pending start of its own type, and an empty
// id counts as none. The third web_search completion has nothing pending, so it gets call-3.
TEST(CodexParser, NativeToolsAreReportedOnce) {
  run({
      {"start and completion with an id",
       {{started(R"({"id":"c1","type":"command_execution","command":"ls -l","status":"in_progress"})"),
         {ToolUse{"c1", std::nullopt, "command_execution", R"({"command":"ls -l"})"}}},
        {completed(R"({"id":"c1","type":"command_execution","command":"ls -l","exit_code":0})"), {}}}},
      {"completion alone",
       {{completed(R"({"id":"c2","type":"command_execution","command":["ls"]})"),
         {ToolUse{"c2", std::nullopt, "command_execution", R"({"command":["ls"]})"}}}}},
      {"file change and web search, arguments of any type, or none",
       {{started(R"({"id":"f","type":"file_change","changes":[{"path":"a","kind":"add"}]})"),
         {ToolUse{"f", std::nullopt, "file_change", R"({"changes":[{"kind":"add","path":"a"}]})"}}},
        {started(R"({"id":"w","type":"web_search","query":null})"),
         {ToolUse{"w", std::nullopt, "web_search", R"({"query":null})"}}},
        {started(R"({"id":"w2","type":"web_search"})"), {ToolUse{"w2", std::nullopt, "web_search", "{}"}}}}},
      {"without ids: start and completion pair by type",
       {{started(R"({"type":"command_execution","command":"a"})"),
         {ToolUse{"call-1", std::nullopt, "command_execution", R"({"command":"a"})"}}},
        {started(R"({"type":"web_search","query":"q"})"),
         {ToolUse{"call-2", std::nullopt, "web_search", R"({"query":"q"})"}}},
        {completed(R"({"type":"command_execution","command":"a"})"), {}},
        {completed(R"({"id":"","type":"web_search","query":"q"})"), {}},
        {completed(R"({"type":"web_search","query":"q"})"),
         {ToolUse{"call-3", std::nullopt, "web_search", R"({"query":"q"})"}}}}},
  });
}

// A started MCP call gives ToolUse with server, tool and arguments, and its completion gives
// ToolResult with the joined text content. A completion alone gives both. Two id-less starts are
// completed by a and b in the order they started. The two unmatched c completions each take a
// fresh number, call-3 and then call-4. A pending command_execution is not taken by an MCP
// completion, which gets call-2, and the later command completion still matches call-1 and gives
// nothing.
TEST(CodexParser, McpToolCalls) {
  run({
      {"recorded shape",
       {{started(R"({"id":"item_1","type":"mcp_tool_call","server":"korvel","tool":"echo","arguments":{"text":"ping"},)"
                 R"("result":null,"error":null,"status":"in_progress"})"),
         {ToolUse{"item_1", "korvel", "echo", R"({"text":"ping"})"}}},
        {completed(R"({"id":"item_1","type":"mcp_tool_call","server":"korvel","tool":"echo","arguments":{"text":"ping"},)"
                   R"("result":{"content":[{"type":"text","text":"echo: ping"}],"structured_content":null},)"
                   R"("error":null,"status":"completed"})"),
         {ToolResult{"item_1", "echo: ping", false}}}}},
      {"completion alone gives the use, then the result",
       {{completed(R"({"id":"m","type":"mcp_tool_call","tool":"t","result":"plain"})"),
         {ToolUse{"m", std::nullopt, "t", "{}"}, ToolResult{"m", "plain", false}}}}},
      {"two calls without ids pair in start order",
       {{started(R"({"type":"mcp_tool_call","server":"korvel","tool":"a"})"), {ToolUse{"call-1", "korvel", "a", "{}"}}},
        {started(R"({"type":"mcp_tool_call","server":"korvel","tool":"b"})"), {ToolUse{"call-2", "korvel", "b", "{}"}}},
        {completed(R"({"type":"mcp_tool_call","server":"korvel","tool":"a","result":"ra"})"),
         {ToolResult{"call-1", "ra", false}}},
        {completed(R"({"type":"mcp_tool_call","server":"korvel","tool":"b","result":"rb"})"),
         {ToolResult{"call-2", "rb", false}}},
        {completed(R"({"type":"mcp_tool_call","server":"korvel","tool":"c"})"),
         {ToolUse{"call-3", "korvel", "c", "{}"}, ToolResult{"call-3", "", false}}},
        {completed(R"({"type":"mcp_tool_call","server":"korvel","tool":"c"})"),
         {ToolUse{"call-4", "korvel", "c", "{}"}, ToolResult{"call-4", "", false}}}}},
      {"pending entries are matched by item type",
       {{started(R"({"type":"command_execution","command":"x"})"),
         {ToolUse{"call-1", std::nullopt, "command_execution", R"({"command":"x"})"}}},
        {completed(R"({"type":"mcp_tool_call","server":"korvel","tool":"t"})"),
         {ToolUse{"call-2", "korvel", "t", "{}"}, ToolResult{"call-2", "", false}}},
        {completed(R"({"type":"command_execution","command":"x"})"), {}}}},
  });
}

// Err takes the string, or the sorted JSON text of anything else, and always sets the error flag.
// Ok gives joined content texts or a string, otherwise "". isError counts only as the literal
// true, inside Ok or on the result. Status "failed" sets the flag but keeps the output. An error
// object's string message replaces the output. Any other non-null error only sets the flag, and a
// non-string status is ignored.
TEST(CodexParser, McpResultTextAndErrorFlag) {
  struct Case {
    const char* what;
    std::string members;  // result, error and status members of a completed call
    std::string output;
    bool is_error;
  } cases[] = {
      {"Err string", R"("result":{"Err":"tool failed"})", "tool failed", true},
      {"Err object as JSON text", R"("result":{"Err":{"b":1,"a":2}})", R"({"a":2,"b":1})", true},
      {"Ok content joined, isError inside Ok",
       R"("result":{"Ok":{"content":[{"type":"text","text":"x"},{"type":"image"},{"type":"text","text":"y"}],"isError":true}})",
       "x\ny", true},
      {"Ok string", R"("result":{"Ok":"fine"})", "fine", false},
      {"Ok of another type", R"("result":{"Ok":42})", "", false},
      {"isError on the result", R"("result":{"content":[{"type":"text","text":"z"}],"isError":true})", "z", true},
      {"isError not the literal true", R"("result":{"content":[],"isError":"true"})", "", false},
      {"content not an array", R"("result":{"content":"abc"})", "", false},
      {"no result", R"("status":"completed")", "", false},
      {"failed without error keeps the output",
       R"("result":{"content":[{"type":"text","text":"partial"}]},"status":"failed")", "partial", true},
      {"failed with empty result", R"("result":null,"error":null,"status":"failed")", "", true},
      {"error message replaces the output",
       R"("result":{"content":[{"type":"text","text":"r"}]},"error":{"message":"denied"},"status":"completed")", "denied",
       true},
      {"error without a message keeps the output", R"("result":"r","error":{"code":1})", "r", true},
      {"error of another type", R"("result":"r","error":"bad")", "r", true},
      {"null error is no error", R"("result":"r","error":null,"status":"completed")", "r", false},
      {"status not a string", R"("result":"r","status":["failed"])", "r", false},
  };
  // Each case uses a fresh parser and a completion with no start, so the events are the ToolUse
  // and then the ToolResult checked at index 1.
  for (const auto& c : cases) {
    CodexParser parser;
    auto events = parser.feed_line(completed(R"({"id":"m","type":"mcp_tool_call","server":"korvel","tool":"t",)" +
                                             c.members + "}"));
    ASSERT_EQ(events.size(), 2u) << c.what;
    EXPECT_EQ(events[1], BridgeEvent(ToolResult{"m", c.output, c.is_error})) << c.what;
  }
}

// call_id returns a string id as it is, without taking a number. With true, the id is generated
// and remembered as pending: {"id":7} gets call-2 and {} gets call-3. With false, the oldest
// pending id is taken, giving call-2 and then call-3. With nothing pending it takes a new number,
// as call-1 and call-4 show.
TEST(CodexParser, CallIdCountsFromOneAndIgnoresOwnIds) {
  CodexParser parser;
  // boost::json::parse throws on invalid text, and as_object throws if the value is not an object.
  auto item = [](std::string text) { return boost::json::parse(text).as_object(); };
  EXPECT_EQ(parser.call_id(item(R"({"id":"own"})"), "mcp_tool_call", true), "own");
  EXPECT_EQ(parser.call_id(item(R"({"id":"own"})"), "mcp_tool_call", false), "own");
  EXPECT_EQ(parser.call_id(item("{}"), "mcp_tool_call", false), "call-1");  // nothing pending: not remembered
  EXPECT_EQ(parser.call_id(item(R"({"id":7})"), "mcp_tool_call", true), "call-2");
  EXPECT_EQ(parser.call_id(item("{}"), "mcp_tool_call", true), "call-3");
  EXPECT_EQ(parser.call_id(item("{}"), "mcp_tool_call", false), "call-2");
  EXPECT_EQ(parser.call_id(item("{}"), "mcp_tool_call", false), "call-3");
  EXPECT_EQ(parser.call_id(item("{}"), "mcp_tool_call", false), "call-4");
}
