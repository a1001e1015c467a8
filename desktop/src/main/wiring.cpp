// Which module supplies which page command body. Add one line per body as the modules land.
#include "cli/login.hpp"
#include "cli/session_commands.hpp"
#include "cli/state.hpp"
#include "main/commands.hpp"
#include "cli/webview_relay.hpp"
#include "readiness/readiness.hpp"

namespace korvel::main {

namespace {

Task cli_status(shell::App) {
  // Never fails: every probe failure is a readiness state.
  std::string reply = co_await readiness::cli_status();
  co_return shell::Outcome::success(std::move(reply));
}

}  // namespace

void wire_bodies(CommandBodies& b) {
  b.cli_status = cli_status;
  b.cli_tool_result = &cli::cli_tool_result_body;
  b.cli_login_start = cli::cli_login_start_body;
  b.cli_login_cancel = cli::cli_login_cancel_body;
  b.cli_state = std::type_index(typeid(cli::CliState));
  b.cli_session_open = cli::cli_session_open_body;
  b.cli_send = cli::cli_send_body;
  b.cli_interrupt = cli::cli_interrupt_body;
  b.cli_session_close = cli::cli_session_close_body;
  b.cli_history_delete = cli::cli_history_delete_body;
  b.cli_sign_out = cli::cli_sign_out_body;
}

}  // namespace korvel::main
