#include "cli/state.hpp"

namespace korvel::cli {

runtime::Awaitable<void> shutdown_host(CliState& state) {
  auto host = co_await state.host.lock();
  co_await host->close_all();
}

}  // namespace korvel::cli
