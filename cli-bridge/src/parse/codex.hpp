// CodexParser: turns one line of `codex exec --json` output into bridge events. It keeps state
// for one turn: identifiers made for items that come without one, so an item's start and
// completion pair up, and the calls already reported, so each tool use is emitted once.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

#include "parse/json_line.hpp"
#include "parse/parse.hpp"

namespace korvel::parse::codex {

class CodexParser final : public StreamParser {
  std::deque<std::pair<std::string, std::string>> pending_;  // (call id, item type), oldest first
  std::unordered_set<std::string> seen_;                     // call ids whose ToolUse went out
  std::uint64_t counter_ = 0;                                // call ids made so far this turn
  JsonLine reader_;

 public:
  CodexParser() noexcept;

  // The item's own non-empty "id"; else, for a completion, the oldest pending start of the same
  // type (removed); else a new "call-<n>", remembered as pending when `start`.
  std::string call_id(const boost::json::object& item, std::string_view type, bool start);

 private:
  void events_of(std::string_view line, std::vector<event::BridgeEvent>& out) override;
  void on_item(const boost::json::object& line, bool start, std::vector<event::BridgeEvent>& out);
  void native_tool(const boost::json::object& item, std::string_view type, bool start,
                   std::vector<event::BridgeEvent>& out);
  void mcp_tool(const boost::json::object& item, bool start, std::vector<event::BridgeEvent>& out);
};

}  // namespace korvel::parse::codex
