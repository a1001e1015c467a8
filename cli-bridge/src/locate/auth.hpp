// A CLI's sign-in state, from its own sign-in status command.
#pragma once

#include <optional>
#include <string_view>

namespace korvel::locate::auth {

enum class AuthState { LoggedIn, LoggedOut, Unknown };

// Claude Code's "auth status --json": a non-zero exit is LoggedOut; exit 0 needs exactly one JSON
// object whose top-level "loggedIn" is a boolean named once. `exit_code` is none after a signal.
AuthState classify_claude(std::optional<int> exit_code, std::string_view stdout_text);

}  // namespace korvel::locate::auth
