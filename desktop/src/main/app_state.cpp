#include "main/app_state.hpp"

#include <chrono>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/forward.hpp"
#include "cli/login_registry.hpp"
#include "cli/pending_calls.hpp"
#include "cli/webview_relay.hpp"
#include "host/cli_host.hpp"

namespace korvel::main {

namespace {

constexpr std::chrono::seconds kSessionIdleTimeout{600};

// Keeps the state alive for as long as the shutdown runs.
runtime::Awaitable<void> shutdown_owned(std::shared_ptr<cli::CliState> state) { co_await cli::shutdown_host(*state); }

}  // namespace

// The host's tasks and the commands still running hold parts of this state: they stop first, and
// the frames of the tasks that did not finish are destroyed with the run time, while the state they
// refer to is still there.
AppState::~AppState() {
  stop_runtime();
  runtime_.reset();
}

void AppState::start_runtime() { runtime_.emplace(); }

void AppState::stop_runtime() {
  if (runtime_) runtime_->stop();
}

void AppState::start_host(const shell::App& app, const std::filesystem::path& base_dir,
                          const std::filesystem::path& shim_path) {
  if (cli_) return;
  auto pending = std::make_shared<cli::PendingCalls>();
  auto relay = std::make_shared<cli::WebviewRelay>(app, pending);
  host::CliHostConfig config{base_dir, shim_path, std::nullopt, kSessionIdleTimeout};
  auto [cli_host, envelopes] = host::CliHost::create(std::move(config), relay, {}, runtime().executor());
  boost::asio::co_spawn(runtime().executor(), cli::forward_events(std::move(envelopes), app), boost::asio::detached);
  cli_ = std::make_shared<cli::CliState>(std::move(pending), std::move(cli_host), std::make_shared<cli::LoginRegistry>());
}

void AppState::stop_host() {
  if (!cli_ || !runtime_) return;
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(runtime_->executor(), shutdown_owned(cli_), [&done](std::exception_ptr) { done.set_value(); });
  finished.wait();
}

}  // namespace korvel::main
