/*
 * Maps each page command name to its handler and runs the handler a call names. A handler reads
 * the call's arguments into a small record with read_all, reading the shared CliState first, and
 * replies with the first refusal it meets. If every read succeeds, it passes the values to the
 * cli, oauth, readiness or navigation function that does the work. invoke_handler scans kCommands
 * for the name. An AtOnce handler's outcome is sent before invoke_handler returns. An AsTask
 * handler is spawned as a detached coroutine on the run time's executor, and its outcome is sent
 * from that thread when it finishes.
 */
#include "main/commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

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

using boost::uuids::uuid;
using shell::Args;
using shell::Call;
using shell::Outcome;
using Task = runtime::Awaitable<Outcome>;
// Either the read value or the shell's refusal of that one argument, whose text becomes the
// failure reply.
template <class T>
using Read = boost::system::result<T, shell::Refused>;
using CliStatePtr = std::shared_ptr<cli::CliState>;

// Turns a refusal into a failure reply carrying only the refusal's text.
Outcome refused(const shell::Refused& r) { return Outcome::failure_text(r.text); }

// A command's arguments as its record T, whose fields are in the order of the reads, or the refusal
// of the first argument in that order that could not be read. Each command that takes more than one
// argument reads them all with one call, the shared state first.
template <class T, class... V>
Read<T> read_all(Read<V>... reads) {
  // Holds the first failed read in pack order; it stays empty while every read succeeds.
  std::optional<shell::Refused> refusal;
  // The refusal is set only if none is held yet, so later failures never overwrite the earliest
  // one.
  auto check = [&refusal](const auto& read) {
    if (!refusal && !read) refusal = read.error();
  };
  (check(reads), ...);
  if (refusal) return *refusal;
  // Aggregate initialisation, so T's fields must match the pack's types in the same order; each
  // value is moved out of its result.
  return T{std::move(*reads)...};
}

// The shared state of the cli_ commands, read as their first argument, "state".
Read<CliStatePtr> cli_state(const AppState& s, const Call& call) {
  // A registered state is returned as the shared pointer the handler keeps for the rest of the
  // command.
  if (auto st = s.cli()) return st;
  return Args(call).refuse("state", "the shared state CliState is not registered");
}

// "params": a SessionOpen object or its six-element array form; other types get the object refusal.
Read<cli::SessionOpen> session_open_params(const Args& a) {
  // Read as a plain value first, so a missing "params" gets that refusal before any type check.
  auto any = a.value("params");
  if (!any) return any.error();
  if (!any->is_array()) {
    // The object read serves only to produce the object-typed refusal; on success the value is
    // parsed below, not the object.
    auto object = a.object("params", "struct SessionOpen");
    if (!object) return object.error();
  }
  // Arrays and objects both reach this parser, and its reason is reported as a refusal of
  // "params".
  auto params = cli::parse_session_open(*any);
  if (!params) return a.refuse("params", params.error().reason);
  return std::move(*params);
}

// Success carries the oauth function's string; failure carries its error text.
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

struct LoginCancelArgs {
  CliStatePtr state;
  cli::LoginId login;
};

Outcome cli_login_cancel(AppState& s, shell::App&, const Call& call) {
  // The record's fields are the state, then the login id, in the same order as these reads.
  auto in = read_all<LoginCancelArgs>(cli_state(s, call), Args(call).uuid("loginId"));
  if (!in) return refused(in.error());
  // Whatever cancel_login returns becomes the success payload; this command has no failure path of
  // its own.
  return Outcome::success(cli::cancel_login(*in->state->logins, in->login));
}

struct ToolResultArgs {
  CliStatePtr state;
  uuid turn;
  std::string call_id;
  bool ok;
  boost::json::value result;
};

Outcome cli_tool_result(AppState& s, shell::App&, const Call& call) {
  const Args a(call);
  // The read order turnId, callId, ok, result has to follow ToolResultArgs' field order, or
  // read_all will not compile or will mismatch.
  auto in = read_all<ToolResultArgs>(cli_state(s, call), a.uuid("turnId"), a.string("callId"), a.boolean("ok"),
                                     a.value("result"));
  if (!in) return refused(in.error());
  // answer_tool_call produces the reply itself, which lets it fail for an unknown turn or call.
  return cli::answer_tool_call(*in->state->pending, in->turn, std::move(in->call_id), in->ok, std::move(in->result));
}

// ---- tasks on the run time ----

Task cli_status(AppState&, shell::App&, const Call&) {
  // Never fails: every probe failure is a readiness state.
  std::string reply = co_await readiness::cli_status();
  co_return Outcome::success(std::move(reply));
}

struct ProviderArgs {  // also those of cli_history_delete
  CliStatePtr state;
  std::string provider;
};

Task cli_login_start(AppState& s, shell::App& app, const Call& call) {
  auto in = read_all<ProviderArgs>(cli_state(s, call), Args(call).string("provider"));
  if (!in) co_return refused(in.error());
  // A login gets the run time's executor, a sink into the app and the state's login registry, so
  // it can keep running after this reply.
  const cli::LoginStart start{s.runtime().executor(), cli::app_sink(app), in->state->logins};
  co_return cli::into_reply(cli::start_login(start, in->provider));
}

struct SessionOpenArgs {
  CliStatePtr state;
  cli::SessionOpen params;
};

Task cli_session_open(AppState& s, shell::App&, const Call& call) {
  auto in = read_all<SessionOpenArgs>(cli_state(s, call), session_open_params(Args(call)));
  if (!in) co_return refused(in.error());
  // Hands open_session a way to check one provider's readiness without tying it to the readiness
  // module.
  cli::ProbeFn probe = [](provider::Provider p) { return readiness::probe(p); };
  auto r = co_await cli::open_session(*in->state, std::move(in->params), std::move(probe));
  co_return cli::into_reply(r);
}

struct SendArgs {
  CliStatePtr state;
  uuid session;
  std::string text;
  std::string context;
};

Task cli_send(AppState& s, shell::App&, const Call& call) {
  const Args a(call);
  auto in = read_all<SendArgs>(cli_state(s, call), a.uuid("sessionId"), a.string("text"), a.string("context"));
  if (!in) co_return refused(in.error());
  auto r = co_await cli::send_message(*in->state, in->session, std::move(in->text), std::move(in->context));
  co_return cli::into_reply(r);
}

struct InterruptArgs {
  CliStatePtr state;
  uuid session;
};

Task cli_interrupt(AppState& s, shell::App&, const Call& call) {
  auto in = read_all<InterruptArgs>(cli_state(s, call), Args(call).uuid("sessionId"));
  if (!in) co_return refused(in.error());
  auto r = co_await cli::interrupt_turn(*in->state, in->session);
  co_return cli::into_reply(r);
}

struct SessionCloseArgs {
  CliStatePtr state;
  uuid session;
  // An absent "deleteHistory" arrives as nullopt, and close_session chooses the default.
  std::optional<bool> delete_history;
};

Task cli_session_close(AppState& s, shell::App&, const Call& call) {
  const Args a(call);
  auto in = read_all<SessionCloseArgs>(cli_state(s, call), a.uuid("sessionId"), a.optional_boolean("deleteHistory"));
  if (!in) co_return refused(in.error());
  auto r = co_await cli::close_session(*in->state, in->session, in->delete_history);
  co_return cli::into_reply(r);
}

Task cli_history_delete(AppState& s, shell::App&, const Call& call) {
  auto in = read_all<ProviderArgs>(cli_state(s, call), Args(call).string("provider"));
  if (!in) co_return refused(in.error());
  auto r = co_await cli::delete_history(*in->state, std::move(in->provider));
  co_return cli::into_reply(r);
}

Task cli_sign_out(AppState& s, shell::App&, const Call& call) {
  // Sign-out needs only the shared state, so it reads no page arguments.
  auto st = cli_state(s, call);
  if (!st) co_return refused(st.error());
  auto r = co_await cli::sign_out(**st);
  co_return cli::into_reply(r);
}

struct OauthWaitArgs {
  std::string session;
  std::optional<std::uint64_t> timeout_secs;
};

Task desktop_oauth_wait(AppState& s, shell::App&, const Call& call) {
  const Args a(call);
  // Reads no shared state: the OAuth state is always available through s.oauth().
  auto in = read_all<OauthWaitArgs>(a.string("session"), a.optional_u64("timeoutSecs"));
  if (!in) co_return refused(in.error());
  // The wait blocks its thread, so it runs on the blocking pool; exit ends it (OauthState::shut_down)
  // before the pool is joined.
  auto job = [st = &s.oauth(), in = std::move(*in)] {
    // The job owns its arguments and points at the OAuth state, so it does not depend on the
    // coroutine frame's locals.
    return oauth::desktop_oauth_wait(*st, in.session, in.timeout_secs);
  };
  // The run time thread is freed while the wait blocks a thread of the blocking pool.
  auto r = co_await runtime::run_blocking(s.runtime().blocking_executor(), std::move(job));
  co_return oauth_reply(r);
}

// The scan in invoke_handler has no early exit, so with a duplicated name the later entry would be
// the one that runs.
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

// Exposes all fourteen entries read-only, in table order.
std::span<const Command> commands() { return kCommands; }

bool invoke_handler(AppState& state, shell::App& app, shell::Call& call) {
  const Command* command = nullptr;
  // An exact comparison of each name with the call's command.
  for (const Command& c : kCommands)
    if (c.name == call.command) command = &c;
  if (!command) return false;
  // The handler's variant alternative alone decides between answering now and spawning.
  if (const auto* at_once = std::get_if<AtOnce>(&command->handler)) {
    call.reply.send((*at_once)(state, app, call));
    return true;
  }
  // The function-object form of co_spawn keeps the lambda, and so the handle and the call that the
  // task reads by reference, until the task ends. The main thread does not wait.
  boost::asio::co_spawn(
      state.runtime().executor(),
      [&state, app, call, task = std::get<AsTask>(command->handler)]() mutable -> runtime::Awaitable<void> {
        // The task reads the lambda's own copies of app and call, and the reply is sent from the
        // run time's thread after the await.
        Outcome o = co_await task(state, app, call);
        call.reply.send(std::move(o));
      },
      boost::asio::detached);
  // True means the call is handled, even though its reply is still pending.
  return true;
}

}  // namespace korvel::main
