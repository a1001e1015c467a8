/*
 * Starts and cancels CLI sign-in commands for the page. start_login resolves the provider and
 * executable, starts the sign-in command, and moves the child and its output streams into a
 * spawned watch_login task. It records the pid and task in the shared registry under a fresh
 * random id. cancel_login takes that entry back out and ends it, and app_sink adapts the
 * application handle to an EventSink.
 */
#include "cli/login.hpp"

#include <signal.h>

#include <boost/uuid/random_generator.hpp>

#include "common/json.hpp"
#include "locate/find.hpp"
#include "login/login.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "shell/ipc.hpp"

namespace korvel::cli {

std::vector<std::string> login_args(provider::Provider p) {
  if (p == provider::Provider::Claude) return {"auth", "login"};
  return {"login"};
}

BodyResult start_login(const LoginStart& start, std::string_view provider_key) {
  auto provider = parse_provider(provider_key);
  if (!provider) return provider.error();
  auto exe = locate::find::locate(*provider);
  if (!exe) return CommandError::literal("cli_not_installed", "CLI not found");

  // One random generator per thread, so concurrent callers never share its state.
  thread_local boost::uuids::random_generator generate;
  const LoginId id = generate();

  auto options = login::login_command(exe->string(), login_args(*provider));
  auto child = runtime::start_child(start.executor, options);
  if (!child) return CommandError::create("cli_crashed", "could not start the CLI login: " + child.error().text);

  const std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(child->pid());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto watcher = runtime::spawn_task(start.executor, [sink = start.sink, id, c = std::move(*child), out = std::move(out),
                                                 err = std::move(err), pid, d = start.deadline]() mutable {
    return watch_login(std::move(sink), id, std::move(c), std::move(out), std::move(err), pid, d);
  });
  // The entry is added only after the watcher has been spawned, so a cancel that finds the id
  // always has a task to abort.
  start.logins->insert(id, LoginHandle{pid, std::move(watcher)});

  std::string reply;
  json::ObjectWriter w(reply);
  w.string("loginId", shell::uuid_text(id));
  w.close();
  return reply;
}

std::string cancel_login(LoginRegistry& logins, const LoginId& id) {
  if (auto entry = logins.remove(id)) {
    // A watcher that has ended has killed the group itself; signal only a running one.
    if (!entry->watcher.is_finished() && entry->pid) ::kill(-static_cast<pid_t>(*entry->pid), SIGKILL);
    entry->watcher.abort();
  }
  return "{}";
}

EventSink app_sink(shell::App app) {
  return [app = std::move(app)](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); };
}

}  // namespace korvel::cli
