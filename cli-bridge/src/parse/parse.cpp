#include "parse/parse.hpp"

namespace korvel::parse {

std::vector<event::BridgeEvent> StreamParser::feed_line(std::string_view line) noexcept {
  try {
    return events_of(line);
  } catch (...) {
    return {};
  }
}

}  // namespace korvel::parse
