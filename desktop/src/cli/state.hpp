// CliState: the shared state of the `cli_` page commands, registered with the shell at setup.
//
// Invariants: `host` is reached only through its async mutex (the host has no lock of its own);
// `pending` is the same table the WebviewRelay fills; `logins` is held for one insert or removal only.
#pragma once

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

// Exit: lock the host (waiting for any command that holds it) and hand every session its close
// request without history deletion; does not wait for the sessions to finish closing.
runtime::Awaitable<void> shutdown_host(CliState& state);

}  // namespace korvel::cli
