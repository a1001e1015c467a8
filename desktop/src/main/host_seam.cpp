// Where the local tool host is wired into start-up and exit (see HostSeam in setup.hpp).
#include <chrono>
#include <exception>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/forward.hpp"
#include "cli/login.hpp"
#include "cli/pending_calls.hpp"
#include "cli/state.hpp"
#include "cli/webview_relay.hpp"
#include "host/cli_host.hpp"
#include "main/setup.hpp"
#include "runtime/runtime.hpp"

namespace korvel::main {

namespace {

constexpr std::chrono::seconds kSessionIdleTimeout{600};

void start_host(shell::App& app, const std::filesystem::path& base_dir, const std::filesystem::path& shim_path) {
  auto rt = app.state<runtime::Runtime>();
  if (!rt) return;  // no run time: the cli_ commands refuse for want of their state
  auto pending = std::make_shared<cli::PendingCalls>();
  app.manage(pending);
  auto relay = std::make_shared<cli::WebviewRelay>(app, pending);
  host::CliHostConfig config{base_dir, shim_path, std::nullopt, kSessionIdleTimeout};
  auto [cli_host, envelopes] = host::CliHost::create(std::move(config), relay, {}, rt->executor());
  boost::asio::co_spawn(rt->executor(), cli::forward_events(std::move(envelopes), app), boost::asio::detached);
  app.manage(std::make_shared<cli::CliState>(pending, std::move(cli_host), cli::logins_of(app)));
}

// Keeps the state alive for as long as the shutdown runs.
runtime::Awaitable<void> shutdown_owned(std::shared_ptr<cli::CliState> state) { co_await cli::shutdown_host(*state); }

void stop_host(shell::App& app) {
  auto state = app.state<cli::CliState>();
  auto rt = app.state<runtime::Runtime>();
  if (!state || !rt) return;
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(rt->executor(), shutdown_owned(std::move(state)),
                        [&done](std::exception_ptr) { done.set_value(); });
  finished.wait();
}

}  // namespace

void wire_host(HostSeam& seam) {
  seam.remove_stale = [](const std::filesystem::path& base) { host::remove_stale_session_dirs(base); };
  seam.start = start_host;
  seam.stop = stop_host;
}

}  // namespace korvel::main
