// The CLIs' own sign-in commands: the command to start, the cleaning of what they print, and the
// sign-in link and device code found in it. Synchronous and stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/child.hpp"

namespace korvel::login {

// What a sign-in command printed for the user: the link to open and, in some flows, a device code.
struct LoginPrompt {
  std::string url;
  std::optional<std::string> code;
  bool operator==(const LoginPrompt&) const = default;
};

// The sign-in command, not started: standard input from the null device, both outputs piped, the
// program's environment scrubbed of credentials and KORVEL_ variables (nothing added), leader of a
// new process group so the whole group can be killed, killed when dropped.
runtime::ChildOptions login_command(const std::string& program, const std::vector<std::string>& args);

// The text without terminal escape sequences (control sequences, operating-system commands and
// two-character escapes); every other character is kept.
std::string strip_ansi(std::string_view text);

// The first https:// link in the cleaned output (an http:// link only when there is none) and the
// first device code ("ABCD-1234"); none without a link, even when a code was printed.
std::optional<LoginPrompt> parse_login_prompt(std::string_view output);

}  // namespace korvel::login
