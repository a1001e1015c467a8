// The failure record of the `cli_` page command bodies and the conversions every body shares.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "messages/error.hpp"
#include "provider/provider.hpp"
#include "shell/ipc.hpp"

namespace korvel::cli {

// Sent to the page as {"code": code, "message": message}, in this order.
struct CommandError {
  std::string code;     // snake_case word: "invalid_arguments", "session_closed", ...
  std::string message;  // for people

  // Two arguments only, so that a lone string converts to a BodyResult's success, never to an error.
  CommandError() = default;
  CommandError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
  static CommandError create(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
  static CommandError literal(std::string_view code, std::string_view message) {
    return {std::string(code), std::string(message)};
  }
  std::string to_json() const;

  // The host's failure as the page sees it: its display text, and the code of its kind.
  static CommandError from_host_error(const messages::HostError& e);
};
[[noreturn]] void throw_exception_from_error(const CommandError& e, const boost::source_location& loc);

// A body's outcome: the success value as JSON text, or the failure.
using BodyResult = boost::system::result<std::string, CommandError>;

// Success text becomes the reply unchanged; a CommandError becomes the failure {"code","message"}.
shell::Outcome into_reply(const BodyResult& outcome);

// "claude" or "codex" exactly; anything else: invalid_arguments, "unknown provider \"<key>\"".
boost::system::result<provider::Provider, CommandError> parse_provider(std::string_view key);

// The key as a quoted text: backslash before '"' and '\', \n \r \t, other control characters \u{hex}.
std::string quoted(std::string_view s);

}  // namespace korvel::cli
