/*
 * Implements the conversions shared by the cli_ command bodies. A CommandError is written as JSON,
 * a host failure is mapped to a page error code, and a body result is turned into a shell reply.
 * Provider keys are parsed, with a bad key quoted in the error message.
 */
#include "cli/error.hpp"

#include <cstdio>
#include <stdexcept>

#include "common/json.hpp"

namespace korvel::cli {

std::string CommandError::to_json() const {
  std::string out;
  json::ObjectWriter w(out);
  w.string("code", code).string("message", message);
  w.close();
  return out;
}

CommandError CommandError::from_host_error(const messages::HostError& e) {
  using K = messages::HostErrorKind;
  // Defaults to cli_crashed. A Session failure maps to turn_in_progress only when its nested
  // session error exists and has kind TurnInProgress. Several kinds share a code, e.g.
  // ContextTooLong and MessageTooLong both give message_too_long.
  std::string_view code = "cli_crashed";
  switch (e.kind) {
    case K::Session:
      code = e.session && e.session->kind == session::SessionErrorKind::TurnInProgress ? "turn_in_progress"
                                                                                       : "cli_crashed";
      break;
    case K::UnknownSession: code = "session_closed"; break;
    case K::EmptyMessage: code = "empty_message"; break;
    case K::MessageTooLong: code = "message_too_long"; break;
    case K::ContextTooLong: code = "message_too_long"; break;
    case K::SessionClosed: code = "session_closed"; break;
    case K::TurnInProgress: code = "turn_in_progress"; break;
    case K::InvalidTools: code = "invalid_arguments"; break;
    case K::Prepare: code = "cli_crashed"; break;
  }
  return {std::string(code), e.text()};
}

// Boost's result calls this when value() is taken from a failed result; the exception text is
// "code: message".
void throw_exception_from_error(const CommandError& e, const boost::source_location&) {
  throw std::runtime_error(e.code + ": " + e.message);
}

shell::Outcome into_reply(const BodyResult& outcome) {
  if (outcome) return shell::Outcome::success(*outcome);
  return shell::Outcome::failure(outcome.error().to_json());
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

boost::system::result<provider::Provider, CommandError> parse_provider(std::string_view key) {
  if (auto p = provider::from_key(key)) return *p;
  return CommandError::create("invalid_arguments", "unknown provider " + quoted(key));
}

}  // namespace korvel::cli
