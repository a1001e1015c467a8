// SessionError, the failure of a session operation, and the classification of CLI error texts
// into the error classes that the page shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "launch/launch.hpp"
#include "runtime/io_error.hpp"

namespace korvel::session {

enum class SessionErrorKind {
  Spawn,           // carries the I/O error
  Io,              // carries the I/O error
  NotRunning,
  TurnInProgress,
  Launch,          // carries the LaunchError
};

struct SessionError {
  SessionErrorKind kind = SessionErrorKind::NotRunning;
  std::optional<runtime::IoError> io;
  std::optional<launch::LaunchError> launch;

  static SessionError spawn(runtime::IoError e) { return {SessionErrorKind::Spawn, std::move(e), std::nullopt}; }
  static SessionError io_failed(runtime::IoError e) { return {SessionErrorKind::Io, std::move(e), std::nullopt}; }
  static SessionError not_running() { return {SessionErrorKind::NotRunning, std::nullopt, std::nullopt}; }
  static SessionError turn_in_progress() { return {SessionErrorKind::TurnInProgress, std::nullopt, std::nullopt}; }
  static SessionError launch_failed(launch::LaunchError e) { return {SessionErrorKind::Launch, std::nullopt, e}; }

  // "failed to start the CLI: <io>", "CLI I/O failed: <io>", "the CLI process is not running",
  // "a turn is already in progress", "launch arguments could not be built: <launch>".
  std::string text() const;
};

// What a session operation gives back: nothing, or why it failed.
using SessionResult = boost::system::result<void, SessionError>;

namespace error {

// "cli_auth_error" or "cli_rate_limited" when the ASCII-lower-cased text contains one of their
// patterns (authentication first); otherwise the text unchanged.
std::string classify_cli_error(std::string_view text);

// Whether a failed write means the CLI process has gone (reset, aborted, not connected, broken
// pipe, end of file), so that a restart and one more write are worth it.
bool process_gone(const runtime::IoError& e);

}  // namespace error

}  // namespace korvel::session
