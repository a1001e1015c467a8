// The recorded output of the real CLIs through the parsers and the policy.
#include <gtest/gtest.h>

#include <fstream>

#include "parse/claude.hpp"
#include "parse/codex.hpp"
#include "policy/policy.hpp"
#include "testing/event_print.hpp"

using namespace korvel::event;
using korvel::parse::StreamParser;
using korvel::policy::Policy;
using korvel::policy::Violation;
using Events = std::vector<BridgeEvent>;

namespace {

// lines counts the lines read, so a recording that opens but holds nothing shows up as zero.
struct Yield {
  Events events;
  std::vector<Violation> violations;
  std::size_t lines = 0;
};

// Every line of one recorded turn through one parser (a Codex turn gets a fresh one) and the policy.
Yield feed_sample(const std::string& name, StreamParser& parser, const Policy& policy) {
  // KORVEL_SAMPLES_DIR is a preprocessor definition used as the recordings' directory.
  std::ifstream in(std::string(KORVEL_SAMPLES_DIR) + "/" + name);
  // When the file fails to open, the test is marked failed but the function goes on. getline then
  // reads nothing and lines stays 0.
  EXPECT_TRUE(in) << name;
  Yield y;
  // ++y.lines runs only after a line was read, so it counts complete getline results.
  for (std::string line; std::getline(in, line); ++y.lines) {
    // Each event is judged before it is moved into the list, so events and violations keep stream
    // order.
    for (auto& ev : parser.feed_line(line)) {
      if (auto v = policy.observe(ev)) y.violations.push_back(*v);
      y.events.push_back(std::move(ev));
    }
  }
  return y;
}

// This is the init that every Claude Code recording starts with: only the korvel echo tool, korvel
// connected, and the credential source "none".
Init recorded_init() { return Init{"claude-sonnet-5-5", {"mcp__korvel__echo"}, {{"korvel", "connected"}}, "none"}; }

// This is the final assistant text of the Claude Code recordings that call the echo tool.
const std::string kToolSaid = R"(Tool said: [{"type": "text", "text": "echo: ping"}])";
// The Codex tool result arrives as two input_text parts, and the model quotes both of them in its
// final text.
const std::string kCodexToolSaid =
    R"(Tool said: [{"type": "input_text", "text": "Wall time: 0.0117 seconds\nOutput:"}, {"type": "input_text", "text": "echo: ping"}])";
const std::string kModelMetadata =
    "error: Model metadata for `gpt-fake` not found. Defaulting to fallback metadata; this can degrade performance "
    "and cause issues.";
// This is the full tool-result text of the call stopped mid-run. It is expected word for word,
// with the error flag set.
const std::string kStoppedCall =
    "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the "
    "new_string was NOT written to the file). STOP what you are doing and wait for the user to tell you how to "
    "proceed. Correction to the text above: this call was stopped while running, not refused before it ran. It may "
    "have run in part or in full, and its changes may have been written. No permission prompt was involved. Work it "
    "started elsewhere (a remote command, a background process) may still be running, so check before starting the "
    "same work again. The instruction to stop and wait still stands.";
// This 401 text appears inside each reconnect message, in the final error, and as the reason of
// the TurnDone.
const std::string k401 = "unexpected status 401 Unauthorized: fake 401, url: http://127.0.0.1:8771/v1/responses";

struct Sample {
  const char* file;
  korvel::provider::Provider provider;
  Events want;
};

}  // namespace

// Each recording must give exactly its listed events in order, with no policy violation.
TEST(Samples, YieldTheExactEventsAndPassThePolicy) {
  using korvel::provider::Provider;
  const Sample samples[] = {
      {"claude/turn-with-mcp-tool.jsonl",
       Provider::Claude,
       {Session{"c5cbdf16-80a7-4c39-aab2-41ff0c4b524a"}, recorded_init(),
        ToolUse{"toolu_fake_2", "korvel", "echo", R"({"text":"ping"})"}, ToolResult{"toolu_fake_2", "echo: ping", false},
        Text{kToolSaid, TextKind::Final}, Usage{24, 6, 4, 14, 0}, TurnDone{}}},
      {"claude/turn-interrupted.jsonl",
       Provider::Claude,
       {Session{"433ec47f-9ad5-4a22-b5d0-a16dfb068a54"}, recorded_init(), Other{"system:status"}, Usage{},
        TurnDone{"interrupted"}}},
      {"claude/turn-interrupted-during-tool.jsonl",
       Provider::Claude,
       {Session{"1e0747c3-76ba-4dd1-b64b-96f47fa7b5dd"}, recorded_init(), Other{"system:status"},
        ToolUse{"toolu_fake_1", "korvel", "echo", R"({"text":"ping"})"}, ToolResult{"toolu_fake_1", kStoppedCall, true},
        Usage{12, 3, 2, 7, 0}, TurnDone{"interrupted"}}},
      {"claude/turn-resumed.jsonl",
       Provider::Claude,
       {Session{"83afcb99-400b-465a-821b-43fb30017e8f"}, recorded_init(),
        ToolUse{"toolu_fake_8", "korvel", "echo", R"({"text":"ping"})"}, ToolResult{"toolu_fake_8", "echo: ping", false},
        Text{kToolSaid, TextKind::Final}, Usage{24, 6, 4, 14, 0}, TurnDone{}}},
      {"claude/turn-auth-failure.jsonl",
       Provider::Claude,
       {Session{"345bfdb2-2955-4e06-9149-47f697434b6c"}, recorded_init(), Other{"system:api_retry"},
        Other{"system:api_retry"}, Text{"Failed to authenticate. API Error: 401 fake 401", TextKind::Final}, Usage{},
        TurnDone{"Failed to authenticate. API Error: 401 fake 401"}}},
      {"codex/exec-with-mcp-tool.jsonl",
       Provider::Codex,
       {Session{"01a27da8-4a02-7070-8488-9b0073a8a04d"}, Other{kModelMetadata},
        ToolUse{"item_1", "korvel", "echo", R"({"text":"ping"})"}, ToolResult{"item_1", "echo: ping", false},
        Text{kCodexToolSaid, TextKind::Final}, Usage{42, 10, 0, 18, 4}, TurnDone{}}},
      {"codex/exec-auth-failure.jsonl",
       Provider::Codex,
       {Session{"01a27da9-16b0-7d31-85de-a4ef0de1f55f"}, Other{kModelMetadata}, Other{"error: Reconnecting... 1/5 (" + k401 + ")"},
        Other{"error: Reconnecting... 2/5 (" + k401 + ")"}, Other{"error: Reconnecting... 3/5 (" + k401 + ")"},
        Other{"error: Reconnecting... 4/5 (" + k401 + ")"}, Other{"error: Reconnecting... 5/5 (" + k401 + ")"},
        Other{"error: " + k401}, TurnDone{k401}}},
      {"codex/exec-resumed.jsonl",
       Provider::Codex,
       {Session{"01a27da8-4a02-7070-8488-9b0073a8a04d"}, Other{kModelMetadata}, Text{kCodexToolSaid, TextKind::Final},
        Usage{63, 15, 0, 27, 6}, TurnDone{}}},
  };
  // Both parsers are made fresh for each recording, so no state passes from one sample to the
  // next.
  for (const auto& s : samples) {
    korvel::parse::claude::ClaudeParser claude;
    korvel::parse::codex::CodexParser codex;
    // The cast gives both branches of the conditional the same type, StreamParser&, so either
    // parser binds to the one reference.
    StreamParser& parser = s.provider == Provider::Codex ? static_cast<StreamParser&>(codex) : claude;
    // The temporary Policy lives until the end of this full expression, which covers the whole
    // feed_sample call.
    Yield y = feed_sample(s.file, parser, Policy::for_provider(s.provider));
    EXPECT_GT(y.lines, 0u) << s.file;
    EXPECT_EQ(y.events, s.want) << s.file;
    EXPECT_TRUE(y.violations.empty()) << s.file << ": " << ::testing::PrintToString(y.violations);
  }
}

// Each recording goes through the shared parser and through a fresh one. Equal events show that
// state left from the earlier turns does not change a later turn.
TEST(Samples, ClaudeParserReadsEveryRecordedTurnInOneSession) {
  // One Claude Code parser lives across turns and process restarts: feeding all recordings in a
  // row gives each turn's events unchanged.
  korvel::parse::claude::ClaudeParser shared;
  Policy policy(false);
  std::size_t done = 0;
  for (const char* f : {"claude/turn-with-mcp-tool.jsonl", "claude/turn-interrupted.jsonl",
                        "claude/turn-interrupted-during-tool.jsonl", "claude/turn-resumed.jsonl",
                        "claude/turn-auth-failure.jsonl"}) {
    korvel::parse::claude::ClaudeParser fresh;
    Yield a = feed_sample(f, shared, policy), b = feed_sample(f, fresh, policy);
    EXPECT_EQ(a.events, b.events) << f;
    // Each of the five recordings ends in exactly one TurnDone, so done must reach 5.
    for (const auto& ev : a.events) done += std::holds_alternative<TurnDone>(ev);
  }
  EXPECT_EQ(done, 5u);
}
