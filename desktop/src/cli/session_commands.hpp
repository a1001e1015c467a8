// What the session page commands do: open a session (cli_session_open), send a message
// (cli_send), interrupt its turn (cli_interrupt), close it (cli_session_close), delete a provider's
// history (cli_history_delete) and sign out (cli_sign_out), each on the CliState, each a value of
// the page's reply or a CommandError.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <boost/system/result.hpp>
#include <boost/uuid/uuid.hpp>

#include "cli/error.hpp"
#include "cli/state.hpp"
#include "readiness/readiness.hpp"
#include "runtime/awaitable.hpp"
#include "shell/ipc.hpp"

namespace korvel::cli {

// The argument "params" of cli_session_open.
struct SessionOpen {
  std::string provider;
  std::string mode;  // read and dropped
  std::string instructions;
  boost::json::array tools;
  std::optional<std::string> model;
  std::optional<std::string> resume_id;
};

// Why a SessionOpen argument was refused (the reader's reason, worded for shell::refusal).
struct SessionOpenRefusal {
  std::string reason;
};

// Reads the record from an object or a six-element array.
boost::system::result<SessionOpen, SessionOpenRefusal> parse_session_open(const boost::json::value& v);

// The readiness check; readiness::probe in the program, a stand-in in tests.
using ProbeFn = std::function<runtime::Awaitable<readiness::ProviderReport>(provider::Provider)>;

runtime::Awaitable<BodyResult> open_session(CliState& state, SessionOpen params, ProbeFn probe);
runtime::Awaitable<BodyResult> send_message(CliState& state, boost::uuids::uuid session_id, std::string text,
                                            std::string context);
runtime::Awaitable<BodyResult> interrupt_turn(CliState& state, boost::uuids::uuid session_id);
runtime::Awaitable<BodyResult> close_session(CliState& state, boost::uuids::uuid session_id,
                                             std::optional<bool> delete_history);
runtime::Awaitable<BodyResult> delete_history(CliState& state, std::string provider);
runtime::Awaitable<BodyResult> sign_out(CliState& state);

}  // namespace korvel::cli
