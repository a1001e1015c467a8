#include "parse/parse.hpp"

namespace korvel::parse {

std::vector<event::BridgeEvent> StreamParser::feed_line(std::string_view line) noexcept {
  std::vector<event::BridgeEvent> out;
  feed_line(line, out);
  return out;
}

void StreamParser::feed_line(std::string_view line, std::vector<event::BridgeEvent>& out) noexcept {
  out.clear();
  try {
    events_of(line, out);
  } catch (...) {
    // The one boundary between the CLI's untrusted output and the session: a line the parsers cannot
    // turn into events, whatever they throw on it (no memory, a fault of their own), yields none and
    // the stream goes on with the next line.
    out.clear();
  }
}

}  // namespace korvel::parse
