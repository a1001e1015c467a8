// CliState: the shared state of the `cli_` page commands, made by setup and kept by main::AppState.
//
// Invariants: `host` is reached only through its async mutex (the host has no lock of its own);
// `pending` is the same table the WebviewRelay fills; `logins` is held for one insert or removal only.
#pragma once

#include <chrono>
#include <memory>

#include "cli/login_registry.hpp"
#include "cli/pending_calls.hpp"
#include "host/cli_host.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/mutex.hpp"

namespace korvel::cli {

struct CliState {
  std::shared_ptr<PendingCalls> pending;
  runtime::Mutex<host::CliHost> host;
  std::shared_ptr<LoginRegistry> logins;

  CliState(std::shared_ptr<PendingCalls> p, host::CliHost h, std::shared_ptr<LoginRegistry> l)
      : pending(std::move(p)), host(std::move(h)), logins(std::move(l)) {}
};

// How long the exit's host shutdown may take in all (the exit handler blocks the window's thread on
// it); CliHost::shutdown gives aborted actors a short grace beyond it.
inline constexpr std::chrono::milliseconds kHostShutdownLimit{1500};

// Exit: lock the host (waiting for any command that holds it, within the limit), hand every session
// its close request without history deletion and wait, within the limit, for the sessions to finish
// closing (CliHost::shutdown).
runtime::Awaitable<void> shutdown_host(CliState& state);

}  // namespace korvel::cli
