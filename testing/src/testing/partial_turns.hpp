// Test support for the recorded Claude Code turns with partial messages
// (testdata/samples/claude/turn-partial-messages.jsonl): their lines, the kind of a line, and the
// events that one of the two recorded turns gives.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "event/event.hpp"

namespace korvel::testing::partial {

inline const char* const kSample = "claude/turn-partial-messages.jsonl";
inline const std::string kSid = "83afcb99-400b-465a-821b-43fb30017e8f";

inline std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> sample_lines() { return lines_of(std::string(KORVEL_SAMPLES_DIR) + "/" + kSample); }

// "<type>[/<stream event type>[/<delta or block type>]]" of one output line; "?" when it is no object.
inline std::string line_kind(const std::string& line) {
  auto v = json::read(line);
  if (!v || !v->is_object()) return "?";
  const auto& o = v->get_object();
  std::string kind(json::string_member(o, "type").value_or("?"));
  if (const auto* ev = json::object_member(o, "event")) {
    kind += "/" + std::string(json::string_member(*ev, "type").value_or(""));
    for (const char* inner : {"delta", "content_block"})
      if (const auto* in = json::object_member(*ev, inner))
        if (auto t = json::string_member(*in, "type")) kind += "/" + std::string(*t);
  }
  return kind;
}

// The events of one recorded turn: its echo call, then the reply in two pieces and whole.
inline std::vector<event::BridgeEvent> recorded_turn(const std::string& tool_id) {
  using namespace event;
  return {Session{kSid},
          Init{"claude-sonnet-5-5", {"mcp__korvel__echo"}, {{"korvel", "connected"}}, "none"},
          Other{"system:status"},
          ToolUse{tool_id, "korvel", "echo", R"({"text":"ping"})"},
          ToolResult{tool_id, "echo: ping", false},
          Other{"system:status"},
          Text{R"(Tool said: [{"type": "tex)", TextKind::Delta},
          Text{R"(t", "text": "echo: ping"}])", TextKind::Delta},
          Text{R"(Tool said: [{"type": "text", "text": "echo: ping"}])", TextKind::Final},
          Usage{24, 6, 4, 14, 0},
          TurnDone{}};
}

}  // namespace korvel::testing::partial
