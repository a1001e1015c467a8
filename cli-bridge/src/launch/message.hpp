// The text of one turn as either CLI receives it.
#pragma once

#include <string>
#include <string_view>

namespace korvel::launch::message {

// "# Korvel context", the editor context (or "(no editor context)"), "# User request" and the
// message; a Codex session's first turn carries the preamble (the instructions) in front.
std::string turn_message(bool is_codex, bool first_turn, std::string_view preamble, std::string_view context,
                         std::string_view message);

}  // namespace korvel::launch::message
