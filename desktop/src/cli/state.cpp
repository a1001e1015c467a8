#include "cli/state.hpp"

#include <algorithm>

#include "runtime/select.hpp"

namespace korvel::cli {

runtime::Awaitable<void> shutdown_host(CliState& state) {
  const auto deadline = runtime::Clock::now() + kHostShutdownLimit;
  // No command holds the host while it waits on a session, so the lock comes soon; should it not
  // come in time, the sessions are left to the run time's end (their actors' destructors kill the
  // CLIs and remove the directories).
  auto host = co_await runtime::timeout(state.host.lock(), kHostShutdownLimit);
  if (!host) co_return;
  const auto left = std::max<runtime::Duration>(deadline - runtime::Clock::now(), runtime::Duration::zero());
  co_await (*host)->shutdown(left);
}

}  // namespace korvel::cli
