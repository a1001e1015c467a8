// StreamParser: what a session driver calls for every output line of its CLI.
#pragma once

#include <string_view>
#include <vector>

#include "event/event.hpp"

namespace korvel::parse {

class StreamParser {
 public:
  virtual ~StreamParser() = default;
  // Zero or more events for one output line, in order. Never fails: a line that cannot be
  // understood gives no events.
  virtual std::vector<event::BridgeEvent> feed_line(std::string_view line) = 0;
};

}  // namespace korvel::parse
