// A CLI's sign-in state, from its own sign-in status command.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "provider/provider.hpp"
#include "runtime/child.hpp"

namespace korvel::locate::auth {

enum class AuthState { LoggedIn, LoggedOut, Unknown };

inline constexpr std::chrono::milliseconds kAuthTimeout{10'000};
// How much of Claude Code's status output is kept; more makes the answer Unknown.
inline constexpr std::size_t kClaudeStatusBudget = 65'536;

// Runs the CLI's sign-in status command ("auth status --json" or "login status") as the leader of
// a process group of its own, within `timeout`; on a time-out the whole group is killed and the
// child reaped. Never fails: anything unreadable is Unknown.
boost::asio::awaitable<AuthState> detect(provider::Provider provider, std::filesystem::path program,
                                         runtime::EnvList extra_env, std::chrono::milliseconds timeout = kAuthTimeout);

// Claude Code's "auth status --json": a non-zero exit is LoggedOut; exit 0 needs exactly one JSON
// object whose top-level "loggedIn" is a boolean named once. `exit_code` is none after a signal.
AuthState classify_claude(std::optional<int> exit_code, std::string_view stdout_text);

}  // namespace korvel::locate::auth
