#include "main/commands.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/error.hpp"
#include "cli/login.hpp"
#include "cli/session_commands.hpp"
#include "cli/state.hpp"
#include "cli/webview_relay.hpp"
#include "main/app_state.hpp"
#include "main/navigation.hpp"
#include "oauth/commands.hpp"
#include "readiness/readiness.hpp"

namespace korvel::main {

namespace {

using shell::Args;
using shell::Call;
using shell::Outcome;
using Task = runtime::Awaitable<Outcome>;
template <class T>
using Read = boost::system::result<T, shell::Refused>;

Outcome refused(const shell::Refused& r) { return Outcome::failure_text(r.text); }

// The shared state of the cli_ commands, read as their first argument, "state".
Read<std::shared_ptr<cli::CliState>> cli_state(const AppState& s, const Call& call) {
  if (auto st = s.cli()) return st;
  return Args(call).refuse("state", "the shared state CliState is not registered");
}

Outcome oauth_reply(const oauth::CommandResult<std::string>& r) {
  return r ? Outcome::success(*r) : Outcome::failure_text(r.error().text);
}

// ---- at once, on the main thread ----

Outcome open_external(AppState&, shell::App& app, const Call& call) {
  auto url = Args(call).string("url");
  if (!url) return refused(url.error());
  return main::open_external(app, *url);
}

Outcome desktop_oauth_listen(AppState& s, shell::App&, const Call& call) {
  auto oauth_state = Args(call).string("state");
  if (!oauth_state) return refused(oauth_state.error());
  return oauth_reply(oauth::desktop_oauth_listen(s.oauth(), *oauth_state));
}

Outcome desktop_oauth_cancel(AppState& s, shell::App&, const Call& call) {
  auto session = Args(call).string("session");
  if (!session) return refused(session.error());
  return oauth_reply(oauth::desktop_oauth_cancel(s.oauth(), *session));
}

Outcome cli_login_cancel(AppState& s, shell::App&, const Call& call) {
  auto st = cli_state(s, call);
  if (!st) return refused(st.error());
  auto id = Args(call).uuid("loginId");
  if (!id) return refused(id.error());
  return Outcome::success(cli::cli_login_cancel(*(*st)->logins, *id));
}

Outcome cli_tool_result(AppState& s, shell::App&, const Call& call) {
  auto st = cli_state(s, call);
  if (!st) return refused(st.error());
  Args a(call);
  auto turn = a.uuid("turnId");
  if (!turn) return refused(turn.error());
  auto call_id = a.string("callId");
  if (!call_id) return refused(call_id.error());
  auto ok = a.boolean("ok");
  if (!ok) return refused(ok.error());
  auto result = a.value("result");
  if (!result) return refused(result.error());
  return cli::cli_tool_result(*(*st)->pending, *turn, std::move(*call_id), *ok, std::move(*result));
}

// ---- tasks on the run time ----

Task cli_status(AppState&, shell::App&, const Call&) {
  // Never fails: every probe failure is a readiness state.
  std::string reply = co_await readiness::cli_status();
  co_return Outcome::success(std::move(reply));
}

Task cli_login_start(AppState& s, shell::App& app, const Call& call) {
  auto st = cli_state(s, call);
  if (!st) co_return refused(st.error());
  auto provider = Args(call).string("provider");
  if (!provider) co_return refused(provider.error());
  const cli::LoginStart start{s.runtime().executor(), cli::app_sink(app), (*st)->logins};
  co_return cli::into_reply(cli::cli_login_start(start, *provider));
}

Task cli_session_open(AppState& s, shell::App&, const Call& call) {
  auto st = cli_state(s, call);
  if (!st) co_return refused(st.error());
  // "params" is a SessionOpen object or its six-element array form; other types get the object refusal.
  Args a(call);
  auto any = a.value("params");
  if (!any) co_return refused(any.error());
  if (!any->is_array()) {
    auto object = a.object("params", "struct SessionOpen");
    if (!object) co_return refused(object.error());
  }
  auto params = cli::parse_session_open(*any);
  if (!params) co_return refused(a.refuse("params", params.error().reason));
  cli::ProbeFn probe = [](provider::Provider p) { return readiness::probe(p); };
  auto r = co_await cli::cli_session_open(**st, std::move(*params), std::move(probe));
  co_return cli::into_reply(r);
}

Task cli_send(AppState& s, shell::App&, const Call& call) {
  auto st = cli_state(s, call);
  if (!st) co_return refused(st.error());
  Args a(call);
  auto session = a.uuid("sessionId");
  if (!session) co_return refused(session.error());
  auto text = a.string("text");
  if (!text) co_return refused(text.error());
  auto context = a.string("context");
  if (!context) co_return refused(context.error());
  auto r = co_await cli::cli_send(**st, *session, std::move(*text), std::move(*context));
  co_return cli::into_reply(r);
}

Task cli_interrupt(AppState& s, shell::App&, const Call& call) {
  auto st = cli_state(s, call);
  if (!st) co_return refused(st.error());
  auto session = Args(call).uuid("sessionId");
  if (!session) co_return refused(session.error());
  auto r = co_await cli::cli_interrupt(**st, *session);
  co_return cli::into_reply(r);
}

Task cli_session_close(AppState& s, shell::App&, const Call& call) {
  auto st = cli_state(s, call);
  if (!st) co_return refused(st.error());
  Args a(call);
  auto session = a.uuid("sessionId");
  if (!session) co_return refused(session.error());
  auto delete_history = a.optional_boolean("deleteHistory");
  if (!delete_history) co_return refused(delete_history.error());
  auto r = co_await cli::cli_session_close(**st, *session, *delete_history);
  co_return cli::into_reply(r);
}

Task cli_history_delete(AppState& s, shell::App&, const Call& call) {
  auto st = cli_state(s, call);
  if (!st) co_return refused(st.error());
  auto provider = Args(call).string("provider");
  if (!provider) co_return refused(provider.error());
  auto r = co_await cli::cli_history_delete(**st, std::move(*provider));
  co_return cli::into_reply(r);
}

Task cli_sign_out(AppState& s, shell::App&, const Call& call) {
  auto st = cli_state(s, call);
  if (!st) co_return refused(st.error());
  auto r = co_await cli::cli_sign_out(**st);
  co_return cli::into_reply(r);
}

Task desktop_oauth_wait(AppState& s, shell::App&, const Call& call) {
  Args a(call);
  auto session = a.string("session");
  if (!session) co_return refused(session.error());
  auto timeout = a.optional_u64("timeoutSecs");
  if (!timeout) co_return refused(timeout.error());
  // The wait blocks its thread, so it runs on the blocking pool; exit ends it (OauthState::shut_down)
  // before the pool is joined.
  auto job = [st = &s.oauth(), session = std::move(*session), secs = *timeout] {
    return oauth::desktop_oauth_wait(*st, session, secs);
  };
  auto r = co_await runtime::run_blocking(s.runtime().blocking_executor(), std::move(job));
  co_return oauth_reply(r);
}

constexpr Command kCommands[] = {
    {"cli_status", cli_status},
    {"cli_login_start", cli_login_start},
    {"cli_login_cancel", cli_login_cancel},
    {"cli_session_open", cli_session_open},
    {"cli_send", cli_send},
    {"cli_interrupt", cli_interrupt},
    {"cli_tool_result", cli_tool_result},
    {"cli_session_close", cli_session_close},
    {"cli_history_delete", cli_history_delete},
    {"cli_sign_out", cli_sign_out},
    {"open_external", open_external},
    {"desktop_oauth_listen", desktop_oauth_listen},
    {"desktop_oauth_wait", desktop_oauth_wait},
    {"desktop_oauth_cancel", desktop_oauth_cancel},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

bool invoke_handler(AppState& state, shell::App& app, shell::Call& call) {
  const Command* command = nullptr;
  for (const Command& c : kCommands)
    if (c.name == call.command) command = &c;
  if (!command) return false;
  if (const auto* at_once = std::get_if<AtOnce>(&command->handler)) {
    call.reply.send((*at_once)(state, app, call));
    return true;
  }
  // The function-object form of co_spawn keeps the lambda, and so the handle and the call that the
  // task reads by reference, until the task ends. The main thread does not wait.
  boost::asio::co_spawn(
      state.runtime().executor(),
      [&state, app, call, task = std::get<AsTask>(command->handler)]() mutable -> runtime::Awaitable<void> {
        Outcome o = co_await task(state, app, call);
        call.reply.send(std::move(o));
      },
      boost::asio::detached);
  return true;
}

}  // namespace korvel::main
