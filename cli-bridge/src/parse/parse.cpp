#include "parse/parse.hpp"

namespace korvel::parse {

std::vector<event::BridgeEvent> StreamParser::feed_line(std::string_view line) noexcept {
  try {
    return events_of(line);
  } catch (...) {
    // The one boundary between the CLI's untrusted output and the session: a line the parsers cannot
    // turn into events, whatever they throw on it (no memory, a fault of their own), yields none and
    // the stream goes on with the next line.
    return {};
  }
}

}  // namespace korvel::parse
