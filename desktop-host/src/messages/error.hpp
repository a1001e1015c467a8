// HostError: the failure value shared by the host, its session actors and the page commands; each
// kind has a fixed display text (the page error code is the shell's mapping of the kind).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/assert/source_location.hpp>

#include "runtime/io_error.hpp"
#include "session/error.hpp"

namespace korvel::messages {

// The character limit of a message and of the editor context (Unicode scalar values).
inline constexpr std::size_t kMaxMessageChars = 200000;

enum class HostErrorKind {
  Session,         // carries the SessionError
  UnknownSession,
  EmptyMessage,
  MessageTooLong,
  ContextTooLong,
  SessionClosed,
  TurnInProgress,
  InvalidTools,
  Prepare,         // carries the I/O error
};

struct HostError {
  HostErrorKind kind;
  std::optional<session::SessionError> session;  // Session only
  std::optional<runtime::IoError> io;            // Prepare only

  static HostError from_session(session::SessionError e) { return {HostErrorKind::Session, std::move(e), {}}; }
  static HostError prepare(runtime::IoError e) { return {HostErrorKind::Prepare, {}, std::move(e)}; }
  static HostError of(HostErrorKind k) { return {k, {}, {}}; }

  // The kind's display text: the SessionError's text; "unknown session"; "message is empty";
  // "message is longer than 200000 characters"; "the editor context is longer than 200000
  // characters"; "the session is closed"; "a turn is already in progress"; "the tool list is empty
  // or malformed"; "could not prepare the session: <I/O error text>".
  std::string text() const;
};

// Lets result<T, HostError>::value() throw (tests only; program code checks the result).
[[noreturn]] void throw_exception_from_error(const HostError& e, const boost::source_location& loc);

}  // namespace korvel::messages
