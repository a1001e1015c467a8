// AppState: what one run of korvel-desktop shares between start-up, the page commands and exit: the
// asynchronous run time, the sign-in state, the data folder's lock and, from setup on, the CliState.
//
// Invariants: the sign-in state exists from construction to the end. The run time runs from
// start_runtime() (called once the shell is built, as the toolkit's start-up must see one thread)
// until the destructor, which stops it before anything else is released, so no command or host
// task runs while the states it uses go. The CliState is set once, by start_host() during setup on
// the main thread, before any window exists: every page command comes later and only reads it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "cli/state.hpp"
#include "main/instance_lock.hpp"
#include "oauth/state.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace korvel::main {

class AppState {
  oauth::OauthState oauth_;
  std::optional<InstanceLock> lock_;
  std::optional<runtime::Runtime> runtime_;
  std::shared_ptr<cli::CliState> cli_;  // none until setup

 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  oauth::OauthState& oauth() { return oauth_; }

  // Keeps the data folder's lock for the rest of the run.
  void hold(InstanceLock lock) { lock_.emplace(std::move(lock)); }
  // Only the lock's holder knows that no other instance uses the data folder's session folders.
  bool holds_data_folder() const { return lock_.has_value(); }

  void start_runtime();
  // Ends every task and joins the run time's threads; the destructor does it too.
  void stop_runtime();
  // The run time; start_runtime() has run (the page can call nothing before the loop runs).
  runtime::Runtime& runtime() { return *runtime_; }

  // The local tool host over base_dir with the sidecar at shim_path: the pending tool calls and
  // the page's tool relay, the host, the event forwarder (runs for the rest of the run) and the
  // CliState. Once only: a second call keeps the first host.
  void start_host(const shell::App& app, const std::filesystem::path& base_dir,
                  const std::filesystem::path& shim_path);
  // At exit: cli::shutdown_host on the run time, waited for (it is bounded); nothing without a host.
  void stop_host();

  // The cli_ commands' shared state; none before setup.
  std::shared_ptr<cli::CliState> cli() const { return cli_; }
};

}  // namespace korvel::main
