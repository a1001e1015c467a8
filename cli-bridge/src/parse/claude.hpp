// ClaudeParser: turns one line of Claude Code's stream-json output into bridge events.
// Each line is read on its own (the same line always gives the same events); the object
// keeps only reusable parse memory.
#pragma once

#include "parse/json_line.hpp"
#include "parse/parse.hpp"

namespace korvel::parse::claude {

class ClaudeParser final : public StreamParser {
  JsonLine reader_;

 public:
  ClaudeParser() noexcept;

 private:
  void events_of(std::string_view line, std::vector<event::BridgeEvent>& out) override;
};

}  // namespace korvel::parse::claude
