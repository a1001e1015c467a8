/*
 * Assembles one turn's text from a context heading and a request heading; only a Codex first turn
 * gets the preamble ahead of them.
 */
#include "launch/message.hpp"

#include "common/utf8.hpp"

namespace korvel::launch::message {

std::string turn_message(bool is_codex, bool first_turn, std::string_view preamble, std::string_view context,
                         std::string_view message) {
  std::string out;
  if (is_codex && first_turn) {
    out += preamble;
    out += "\n\n";
  }
  out += "# Korvel context\n";
  // An empty or all-white-space context counts as none; otherwise only what follows the trimmed
  // view's end is dropped.
  std::string_view trimmed = utf8::trim(context);
  if (trimmed.empty()) {
    out += "(no editor context)";
  } else {
    // Keep the leading white space: cut only after the trimmed view's end.
    out.append(context.data(), static_cast<std::size_t>(trimmed.data() - context.data()) + trimmed.size());
  }
  out += "\n\n# User request\n";
  out += message;
  return out;
}

}  // namespace korvel::launch::message
