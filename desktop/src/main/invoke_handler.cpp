/*
 * Dispatches the page commands to bodies stored as optional callables in a CommandBodies table:
 * bodies() holds the process-wide table, and tests pass their own. dispatch first tries the five
 * at-once names on the main thread and otherwise looks the name up among nine task runners. Each
 * path checks the shared state it needs, reads the arguments one at a time and replies with the
 * first refusal. Only then does it check that the body slot is filled and call the body. Tasks get
 * copies of the app handle and the call, together with a pointer to the table.
 */
#include "main/invoke_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "main/navigation.hpp"
#include "oauth/commands.hpp"
#include "oauth/state.hpp"
#include "runtime/runtime.hpp"

namespace korvel::main {

namespace {

using shell::Args;
using shell::Call;
using shell::Outcome;

Outcome refused(const shell::Refused& r) { return Outcome::failure_text(r.text); }

// The reply when a command's slot in the table is empty; it is sent only after the arguments have
// been read.
Outcome no_body(const Call& call) {
  return Outcome::failure_text("command " + call.command + " has no body in this build");
}

// The shared-state slot "state" of the cli_ commands, read before the page's arguments.
std::optional<Outcome> missing_cli_state(shell::App& app, const Call& call, const CommandBodies& t) {
  // Checked only when the table names a state type; an unset slot skips the check.
  if (!t.cli_state || app.states().has(*t.cli_state)) return std::nullopt;
  return Outcome::failure_text(shell::refusal("state", call.command, "the shared state CliState is not registered"));
}

std::shared_ptr<oauth::OauthState> oauth_state(shell::App& app) { return app.state<oauth::OauthState>(); }

Outcome missing_oauth_state(const Call& call) {
  return Outcome::failure_text(shell::refusal("oauthState", call.command, "the shared state OauthState is not registered"));
}

Outcome from_oauth(const oauth::CommandResult<std::string>& r) {
  return r ? Outcome::success(*r) : Outcome::failure_text(r.error().text);
}

// Runs body(app, call) as a task on the run time and sends its outcome; the main thread does not wait.
template <class Body>
void spawn(shell::App& app, Call& call, Body body) {
  // Checked on the main thread: without a run time the call is answered at once and still counts
  // as handled.
  auto rt = app.state<runtime::Runtime>();
  if (!rt) {
    call.reply.send(Outcome::failure_text("the run time is not running"));
    return;
  }
  boost::asio::co_spawn(
      rt->executor(),
      [app, call, body = std::move(body)]() mutable -> runtime::Awaitable<void> {
        // The body gets the lambda's copies, which live until the task ends.
        Outcome o = co_await body(app, call);
        call.reply.send(std::move(o));
      },
      boost::asio::detached);
}

// ---- at once, on the main thread ----

bool at_once(shell::App& app, Call& call, const CommandBodies& t) {
  Args a(call);
  const std::string& name = call.command;
  // Every branch ends by sending, and returns true so that dispatch stops.
  auto send = [&](Outcome o) { call.reply.send(std::move(o)); return true; };
  if (name == "open_external") {
    auto url = a.string("url");
    if (!url) return send(refused(url.error()));
    return send(open_external(app, *url));
  }
  // Both share the OAuth state lookup; listen reads "state" and cancel reads "session".
  if (name == "desktop_oauth_listen" || name == "desktop_oauth_cancel") {
    auto st = oauth_state(app);
    if (!st) return send(missing_oauth_state(call));
    const bool listen = name == "desktop_oauth_listen";
    auto text = a.string(listen ? "state" : "session");
    if (!text) return send(refused(text.error()));
    return send(from_oauth(listen ? oauth::desktop_oauth_listen(*st, *text) : oauth::desktop_oauth_cancel(*st, *text)));
  }
  if (name == "cli_login_cancel") {
    if (auto m = missing_cli_state(app, call, t)) return send(*m);
    auto id = a.uuid("loginId");
    if (!id) return send(refused(id.error()));
    // Order: the state check, then the argument, then the presence of a body.
    return send(t.cli_login_cancel ? t.cli_login_cancel(app, *id) : no_body(call));
  }
  if (name == "cli_tool_result") {
    if (auto m = missing_cli_state(app, call, t)) return send(*m);
    auto turn = a.uuid("turnId");
    if (!turn) return send(refused(turn.error()));
    auto call_id = a.string("callId");
    if (!call_id) return send(refused(call_id.error()));
    auto ok = a.boolean("ok");
    if (!ok) return send(refused(ok.error()));
    auto result = a.value("result");
    if (!result) return send(refused(result.error()));
    return send(t.cli_tool_result ? t.cli_tool_result(app, *turn, std::move(*call_id), *ok, std::move(*result))
                                  : no_body(call));
  }
  // Not an at-once name, so dispatch goes on to the task runners.
  return false;
}

// ---- tasks on the run time ----

Task run_cli_status(shell::App app, Call call, const CommandBodies* t) {
  if (!t->cli_status) co_return no_body(call);
  co_return co_await t->cli_status(app);
}

Task run_provider_command(shell::App app, Call call, const CommandBodies* t) {
  if (auto m = missing_cli_state(app, call, *t)) co_return *m;
  auto provider = Args(call).string("provider");
  if (!provider) co_return refused(provider.error());
  // One runner serves two commands, and the command name picks the slot: "cli_history_delete" uses
  // t->cli_history_delete.
  const auto& body = call.command == "cli_login_start" ? t->cli_login_start : t->cli_history_delete;
  if (!body) co_return no_body(call);
  co_return co_await body(app, std::move(*provider));
}

Task run_session_open(shell::App app, Call call, const CommandBodies* t) {
  if (auto m = missing_cli_state(app, call, *t)) co_return *m;
  // "params" is a SessionOpen object or its six-element array form; other types get the object refusal.
  Args a(call);
  auto any = a.value("params");
  if (!any) co_return refused(any.error());
  boost::json::value params;
  // An array goes through as it is, and an object through the typed read; the body receives JSON
  // either way and parses it itself.
  if (any->is_array()) {
    params = std::move(*any);
  } else {
    auto object = a.object("params", "struct SessionOpen");
    if (!object) co_return refused(object.error());
    params = std::move(*object);
  }
  if (!t->cli_session_open) co_return no_body(call);
  co_return co_await t->cli_session_open(app, std::move(params));
}

Task run_send(shell::App app, Call call, const CommandBodies* t) {
  if (auto m = missing_cli_state(app, call, *t)) co_return *m;
  Args a(call);
  auto sid = a.uuid("sessionId");
  if (!sid) co_return refused(sid.error());
  auto text = a.string("text");
  if (!text) co_return refused(text.error());
  auto context = a.string("context");
  if (!context) co_return refused(context.error());
  if (!t->cli_send) co_return no_body(call);
  co_return co_await t->cli_send(app, *sid, std::move(*text), std::move(*context));
}

Task run_session_command(shell::App app, Call call, const CommandBodies* t) {
  if (auto m = missing_cli_state(app, call, *t)) co_return *m;
  Args a(call);
  auto sid = a.uuid("sessionId");
  if (!sid) co_return refused(sid.error());
  // Interrupt reads only sessionId; close also reads the optional deleteHistory.
  if (call.command == "cli_interrupt") {
    if (!t->cli_interrupt) co_return no_body(call);
    co_return co_await t->cli_interrupt(app, *sid);
  }
  auto del = a.optional_boolean("deleteHistory");
  if (!del) co_return refused(del.error());
  if (!t->cli_session_close) co_return no_body(call);
  co_return co_await t->cli_session_close(app, *sid, *del);
}

Task run_sign_out(shell::App app, Call call, const CommandBodies* t) {
  if (auto m = missing_cli_state(app, call, *t)) co_return *m;
  if (!t->cli_sign_out) co_return no_body(call);
  co_return co_await t->cli_sign_out(app);
}

Task run_oauth_wait(shell::App app, Call call, const CommandBodies*) {
  auto st = oauth_state(app);
  if (!st) co_return missing_oauth_state(call);
  Args a(call);
  auto session = a.string("session");
  if (!session) co_return refused(session.error());
  auto timeout = a.optional_u64("timeoutSecs");
  if (!timeout) co_return refused(timeout.error());
  auto rt = app.state<runtime::Runtime>();
  // The wait blocks its thread, so it runs on the blocking pool.
  auto job = [st, s = std::move(*session), secs = *timeout] { return oauth::desktop_oauth_wait(*st, s, secs); };
  auto r = co_await runtime::run_blocking(rt->blocking_executor(), std::move(job));
  co_return from_oauth(r);
}

using TaskRunner = Task (*)(shell::App, Call, const CommandBodies*);

// The static table is built once; names not in it return nullptr and the call is reported as not
// found.
TaskRunner task_runner(std::string_view name) {
  static const std::pair<std::string_view, TaskRunner> table[] = {
      {"cli_status", run_cli_status},          {"cli_login_start", run_provider_command},
      {"cli_session_open", run_session_open},  {"cli_send", run_send},
      {"cli_interrupt", run_session_command},  {"cli_session_close", run_session_command},
      {"cli_history_delete", run_provider_command}, {"cli_sign_out", run_sign_out},
      {"desktop_oauth_wait", run_oauth_wait},
  };
  for (const auto& [n, r] : table)
    if (n == name) return r;
  return nullptr;
}

}  // namespace

bool dispatch(shell::App& app, shell::Call& call, const CommandBodies& table) {
  if (at_once(app, call, table)) return true;
  TaskRunner runner = task_runner(call.command);
  if (!runner) return false;
  const CommandBodies* t = &table;
  // Only a pointer to the table is captured, so a table passed to dispatch has to outlive every
  // task it starts.
  spawn(app, call, [runner, t](shell::App a, Call c) { return runner(std::move(a), std::move(c), t); });
  return true;
}

// Uses the process-wide table.
bool invoke_handler(shell::App& app, shell::Call& call) { return dispatch(app, call, bodies()); }

CommandBodies& bodies() {
  // Built on first use with its slots default-constructed, and returned by reference so its slots
  // can be filled.
  static CommandBodies table;
  return table;
}

}  // namespace korvel::main
