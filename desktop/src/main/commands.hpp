// The bodies of the fourteen page commands, as slots that the modules owning them fill in. The
// dispatcher (invoke_handler.hpp) reads every argument by key before a body runs; a slot left empty
// refuses its command with a fixed text.
//
// Filling a slot: write a function of the slot's type in your own module and assign it in
// wire_bodies() (wiring.cpp), e.g. `b.cli_send = &cli::cli_send;`. Task bodies run on the run time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <typeindex>

#include <boost/json.hpp>
#include <boost/uuid/uuid.hpp>

#include "runtime/awaitable.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"

namespace korvel::main {

using Uuid = boost::uuids::uuid;
using Task = runtime::Awaitable<shell::Outcome>;

struct CommandBodies {
  // The type registered as `CliState`; when set, the `cli_` commands that take it refuse while no
  // such state is registered (their shared-state slot "state" is read first).
  std::optional<std::type_index> cli_state;

  std::function<Task(shell::App)> cli_status;
  std::function<Task(shell::App, std::string provider)> cli_login_start;
  std::function<shell::Outcome(shell::App&, Uuid login_id)> cli_login_cancel;
  // "params": the SessionOpen object; its fields are the body's to read (refuse with shell::refusal).
  std::function<Task(shell::App, boost::json::value params)> cli_session_open;  // object or six-element array
  std::function<Task(shell::App, Uuid session_id, std::string text, std::string context)> cli_send;
  std::function<Task(shell::App, Uuid session_id)> cli_interrupt;
  std::function<shell::Outcome(shell::App&, Uuid turn_id, std::string call_id, bool ok, boost::json::value result)>
      cli_tool_result;
  std::function<Task(shell::App, Uuid session_id, std::optional<bool> delete_history)> cli_session_close;
  std::function<Task(shell::App, std::string provider)> cli_history_delete;
  std::function<Task(shell::App)> cli_sign_out;
};

// The one table, filled by wire_bodies() at start-up before the loop runs, then only read.
CommandBodies& bodies();
void wire_bodies(CommandBodies& b);

}  // namespace korvel::main
