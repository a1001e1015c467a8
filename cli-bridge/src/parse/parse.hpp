// StreamParser: what a session driver calls for every output line of its CLI.
#pragma once

#include <string_view>
#include <vector>

#include "event/event.hpp"

namespace korvel::parse {

class StreamParser {
 public:
  virtual ~StreamParser() = default;
  // Zero or more events for one output line, in order. Never fails and never throws: a line that
  // cannot be understood, or whose reading runs out of memory, gives no events.
  std::vector<event::BridgeEvent> feed_line(std::string_view line) noexcept;
  // The same into `out`, emptied first, so that a caller keeps its memory from line to line.
  void feed_line(std::string_view line, std::vector<event::BridgeEvent>& out) noexcept;

 private:
  // Appends the events of one line; may throw (out of memory), which drops the line.
  virtual void events_of(std::string_view line, std::vector<event::BridgeEvent>& out) = 0;
};

}  // namespace korvel::parse
