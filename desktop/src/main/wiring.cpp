// Which module supplies which page command body. Add one line per body as the modules land.
#include "main/commands.hpp"
#include "providers/providers.hpp"

namespace korvel::main {

namespace {

Task cli_status(shell::App) {
  // Never fails: every probe failure is a readiness state.
  std::string reply = co_await providers::cli_status();
  co_return shell::Outcome::success(std::move(reply));
}

}  // namespace

void wire_bodies(CommandBodies& b) {
  b.cli_status = cli_status;
}

}  // namespace korvel::main
