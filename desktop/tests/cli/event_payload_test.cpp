// The "cli://event" text of every HostEvent and BridgeEvent variant, byte for byte.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/string_generator.hpp>

#include "cli/event_payload.hpp"
#include "common/json.hpp"

namespace korvel::cli {
namespace {

using messages::HostEvent;
namespace ev = event;

// Fixed identifiers, so the expected prefix can be written literally in their lowercase hyphenated
// form.
const auto kSession = boost::uuids::string_generator()("6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
const auto kTurn = boost::uuids::string_generator()("0f1e2d3c-4b5a-4968-8776-655443322110");
// Every expected text is this prefix, then the decimal seq, then ,"event": with the case's text,
// then a closing brace.
const std::string kPrefix =
    R"({"sessionId":"6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","turnId":"0f1e2d3c-4b5a-4968-8776-655443322110","seq":)";

// Wraps a bridge event in a HostEvent, as every bridge case needs.
HostEvent bridge(ev::BridgeEvent e) { return HostEvent{HostEvent::Bridge{std::move(e)}}; }

struct Case {
  const char* what;
  std::uint64_t seq;
  HostEvent event;
  std::string event_text;  // the "event" value
};

// The cases cover null against present optional fields, empty arrays, a JSON text kept as a
// string, escapes, and the largest 64-bit value both as a count and as the seq.
std::vector<Case> cases() {
  return {
      {"turn_done without error", 1, bridge(ev::TurnDone{}),
       R"({"type":"bridge","data":{"type":"turn_done","data":{"error":null}}})"},
      {"turn_done with error", 2, bridge(ev::TurnDone{"max_turns"}),
       R"({"type":"bridge","data":{"type":"turn_done","data":{"error":"max_turns"}}})"},
      {"session", 3, bridge(ev::Session{"thr-1"}), R"({"type":"bridge","data":{"type":"session","data":"thr-1"}})"},
      {"init without model or auth source", 4, bridge(ev::Init{}),
       R"({"type":"bridge","data":{"type":"init","data":{"model":null,"tools":[],"mcp_servers":[],"auth_source":null}}})"},
      {"init in full", 5,
       bridge(ev::Init{"sonnet", {"mcp__korvel__a", "b"}, {{"korvel", "connected"}, {"x", "failed"}}, "oauth"}),
       R"({"type":"bridge","data":{"type":"init","data":{"model":"sonnet","tools":["mcp__korvel__a","b"],)"
       R"("mcp_servers":[{"name":"korvel","status":"connected"},{"name":"x","status":"failed"}],"auth_source":"oauth"}}})"},
      {"delta text", 6, bridge(ev::Text{"He", ev::TextKind::Delta}),
       R"({"type":"bridge","data":{"type":"text","data":{"text":"He","kind":"delta"}}})"},
      {"final text with quote, backslash, line break and non-ASCII", 7,
       bridge(ev::Text{"a\"b\\c\nd é", ev::TextKind::Final}),
       "{\"type\":\"bridge\",\"data\":{\"type\":\"text\",\"data\":{\"text\":\"a\\\"b\\\\c\\nd \xc3\xa9\",\"kind\":\"final\"}}}"},
      {"thinking", 8, bridge(ev::Thinking{"hmm"}), R"({"type":"bridge","data":{"type":"thinking","data":"hmm"}})"},
      {"tool_use without server, input stays a string", 9, bridge(ev::ToolUse{"t1", std::nullopt, "Read", R"({"a":1})"}),
       R"({"type":"bridge","data":{"type":"tool_use","data":{"id":"t1","server":null,"name":"Read","input":"{\"a\":1}"}}})"},
      {"tool_use of a server", 10, bridge(ev::ToolUse{"t2", "korvel", "get", "{}"}),
       R"({"type":"bridge","data":{"type":"tool_use","data":{"id":"t2","server":"korvel","name":"get","input":"{}"}}})"},
      {"tool_result not failed", 11, bridge(ev::ToolResult{"t1", "ok", false}),
       R"({"type":"bridge","data":{"type":"tool_result","data":{"id":"t1","output":"ok","is_error":false}}})"},
      {"tool_result failed", 12, bridge(ev::ToolResult{"t1", "", true}),
       R"({"type":"bridge","data":{"type":"tool_result","data":{"id":"t1","output":"","is_error":true}}})"},
      {"usage with a full 64-bit count", 13, bridge(ev::Usage{1, 2, 3, 4, 18446744073709551615ull}),
       R"({"type":"bridge","data":{"type":"usage","data":{"input":1,"cache_read":2,"cache_creation":3,"output":4,"reasoning":18446744073709551615}}})"},
      {"permission_request", 14, bridge(ev::PermissionRequest{"r1", "Bash", "{}"}),
       R"({"type":"bridge","data":{"type":"permission_request","data":{"request_id":"r1","tool":"Bash","input":"{}"}}})"},
      {"other", 15, bridge(ev::Other{"system:init"}), R"({"type":"bridge","data":{"type":"other","data":"system:init"}})"},
      {"violation carries only the kind", 16, HostEvent{HostEvent::Violation{"foreign_mcp"}},
       R"({"type":"violation","data":{"kind":"foreign_mcp"}})"},
      {"turn_error", 17, HostEvent{HostEvent::TurnError{"cli_crashed"}},
       R"({"type":"turn_error","data":{"code":"cli_crashed"}})"},
      {"resumable", 18446744073709551615ull, HostEvent{HostEvent::Resumable{"abc"}},
       R"({"type":"resumable","data":{"resume_id":"abc"}})"},
  };
}

TEST(CliEventPayload, EveryVariantByteForByte) {
  for (const Case& c : cases()) {
    // Names the failing case in the assertion output, since all cases run in one test.
    SCOPED_TRACE(c.what);
    messages::Envelope env{kSession, kTurn, c.seq, c.event};
    const std::string text = cli_event_payload(env);
    // For seq 1 this expects the prefix, then 1,"event":, then the turn_done text and a closing
    // brace.
    EXPECT_EQ(text, kPrefix + std::to_string(c.seq) + ",\"event\":" + c.event_text + "}");
    // Every text is strict JSON (no duplicate keys, finite numbers).
    EXPECT_TRUE(json::read(text).has_value());
  }
}

TEST(CliEventPayload, EscapedTextIsUnchangedAfterParsing) {
  // Includes a control byte that JSON must escape and a three-byte UTF-8 character, so decoding
  // the escapes has to restore the exact bytes.
  const std::string original = "say \"hi\" \\ then\nbreak\x01 \xe2\x82\xac";
  messages::Envelope env{kSession, kTurn, 1, bridge(ev::Text{original, ev::TextKind::Final})};
  auto parsed = json::read(cli_event_payload(env));
  ASSERT_TRUE(parsed.has_value());
  // The path runs from the envelope's event to the bridge event's data and then to the text
  // payload object.
  const auto& data = parsed->at("event").at("data").at("data").as_object();
  EXPECT_EQ(data.at("text").as_string(), original);
}

}  // namespace
}  // namespace korvel::cli
