// The CLI sign-in, as the page commands cli_login_start and cli_login_cancel do it: start_login runs
// a CLI's own sign-in command and hands it to a watcher task (login_watch.hpp); cancel_login stops a
// sign-in. Neither takes the host lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.hpp"
#include "cli/login_event.hpp"
#include "cli/login_registry.hpp"
#include "cli/login_watch.hpp"
#include "provider/provider.hpp"
#include "runtime/awaitable.hpp"
#include "shell/app.hpp"

namespace korvel::cli {

// The sign-in command's arguments: Claude Code "auth" "login", Codex "login".
std::vector<std::string> login_args(provider::Provider p);

// What start_login needs besides the provider key.
struct LoginStart {
  runtime::Executor executor;  // the run time: the child's pipes, the watcher and its pumps run there
  EventSink sink;              // where the "cli://login" events go
  std::shared_ptr<LoginRegistry> logins;
  runtime::Duration deadline = kLoginDeadline;
};

// Parses the key (invalid_arguments), locates the executable ("cli_not_installed", "CLI not
// found"), starts its sign-in command in a process group of its own ("cli_crashed", "could not
// start the CLI login: <os error>"), spawns its watcher, registers it, and replies {"loginId": id}.
BodyResult start_login(const LoginStart& start, std::string_view provider_key);

// Removes the entry; if the watcher still runs, SIGKILL to its process group and abort it.
// Replies {} whether or not the identifier was known.
std::string cancel_login(LoginRegistry& logins, const LoginId& id);

// ---- the shell's side ----

// Emits through the application handle to every listener.
EventSink app_sink(shell::App app);

}  // namespace korvel::cli
