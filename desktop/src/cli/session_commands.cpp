/*
 * Turns the page's session commands into work on the shared host. The cli_session_open argument is
 * read from an object or a six-element array. send_message and interrupt_turn hold the host mutex
 * only to look up a session's command sender and then talk to the session's actor over its
 * channel. open_session, delete_history and sign_out keep the host locked across their whole host
 * operation. Host failures become CommandErrors through HostError, and successes are small JSON
 * texts.
 */
#include "cli/session_commands.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace korvel::cli {

namespace {

using messages::HostError;
using messages::HostErrorKind;
using Reason = boost::system::result<void, std::string>;

// The text is built from shell::describe_unexpected's wording of v, giving for example "invalid
// type: <its wording>, expected a string".
std::string invalid_type(const boost::json::value& v, std::string_view expected) {
  return "invalid type: " + shell::describe_unexpected(v) + ", expected " + std::string(expected);
}

Reason read_string(const boost::json::value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = std::string(v.get_string());
  return {};
}

// An absent key (null pointer) and a JSON null both leave out untouched; only a present value that
// is not a string is refused.
Reason read_optional_string(const boost::json::value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return invalid_type(*v, "a string");
  out = std::string(v->get_string());
  return {};
}

Reason read_tools(const boost::json::value& v, boost::json::array& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out = v.get_array();
  return {};
}

// The first missing required field is the refusal; with all four present, the first ill-typed
// field in the record's order.
boost::system::result<SessionOpen, SessionOpenRefusal> from_object(const boost::json::object& o) {
  SessionOpen s;
  // All four presence checks run before any type check, so {"provider":1} is refused for the
  // missing `mode`, not for the number.
  for (std::string_view key : {"provider", "mode", "instructions", "tools"}) {
    if (!o.if_contains(key)) return SessionOpenRefusal{"missing field `" + std::string(key) + "`"};
  }
  if (auto r = read_string(o.at("provider"), s.provider); !r) return SessionOpenRefusal{r.error()};
  if (auto r = read_string(o.at("mode"), s.mode); !r) return SessionOpenRefusal{r.error()};
  if (auto r = read_string(o.at("instructions"), s.instructions); !r) return SessionOpenRefusal{r.error()};
  if (auto r = read_tools(o.at("tools"), s.tools); !r) return SessionOpenRefusal{r.error()};
  if (auto r = read_optional_string(o.if_contains("model"), s.model); !r) return SessionOpenRefusal{r.error()};
  if (auto r = read_optional_string(o.if_contains("resumeId"), s.resume_id); !r) return SessionOpenRefusal{r.error()};
  return s;
}

boost::system::result<SessionOpen, SessionOpenRefusal> from_array(const boost::json::array& a) {
  // Only exactly six elements pass: five gives "invalid length 5, expected struct SessionOpen with
  // 6 elements", and seven gives "invalid length 7, expected fewer elements in array".
  if (a.size() < 6)
    return SessionOpenRefusal{"invalid length " + std::to_string(a.size()) + ", expected struct SessionOpen with 6 elements"};
  if (a.size() > 6)
    return SessionOpenRefusal{"invalid length " + std::to_string(a.size()) + ", expected fewer elements in array"};
  SessionOpen s;
  if (auto r = read_string(a[0], s.provider); !r) return SessionOpenRefusal{r.error()};
  if (auto r = read_string(a[1], s.mode); !r) return SessionOpenRefusal{r.error()};
  if (auto r = read_string(a[2], s.instructions); !r) return SessionOpenRefusal{r.error()};
  if (auto r = read_tools(a[3], s.tools); !r) return SessionOpenRefusal{r.error()};
  // Positions 4 and 5 always exist here, so only a JSON null leaves model or resume_id unset.
  if (auto r = read_optional_string(&a[4], s.model); !r) return SessionOpenRefusal{r.error()};
  if (auto r = read_optional_string(&a[5], s.resume_id); !r) return SessionOpenRefusal{r.error()};
  return s;
}

// Any provider other than Claude is shown as Codex.
std::string_view display_name(provider::Provider p) {
  return p == provider::Provider::Claude ? "Claude Code" : "Codex";
}

BodyResult fail(const HostError& e) { return CommandError::from_host_error(e); }

// Builds for example {"turnId":"<id text>"} by concatenation; the key goes in unescaped, and the
// callers here pass only plain literals.
std::string session_reply(const char* key, const boost::uuids::uuid& id) {
  return "{\"" + std::string(key) + "\":\"" + shell::uuid_text(id) + "\"}";
}

// The session's command sender, looked up with the host held only for the lookup (no wait on any
// session happens under the host).
runtime::Awaitable<std::optional<messages::CommandSender>> commands_of(CliState& state, const boost::uuids::uuid& id) {
  // The host guard is released only when the coroutine ends, after the optional holding the sender
  // has been built.
  auto host = co_await state.host.lock();
  auto it = host->sessions().find(id);
  if (it == host->sessions().end()) co_return std::nullopt;
  co_return it->second.commands;
}

// Size checks that need no session; the text is checked before the lookup.
std::optional<HostError> check_message(std::string_view text, std::string_view context) {
  // The order decides the error: a text that trims to empty is EmptyMessage even when the context
  // is too long. Lengths count Unicode scalars, not bytes.
  if (utf8::trim(text).empty()) return HostError::of(HostErrorKind::EmptyMessage);
  if (utf8::scalar_count(text) > messages::kMaxMessageChars) return HostError::of(HostErrorKind::MessageTooLong);
  if (utf8::scalar_count(context) > messages::kMaxMessageChars) return HostError::of(HostErrorKind::ContextTooLong);
  return std::nullopt;
}

}  // namespace

boost::system::result<SessionOpen, SessionOpenRefusal> parse_session_open(const boost::json::value& v) {
  // Any other JSON kind, such as a bare string, is refused with "expected struct SessionOpen".
  if (v.is_object()) return from_object(v.get_object());
  if (v.is_array()) return from_array(v.get_array());
  return SessionOpenRefusal{invalid_type(v, "struct SessionOpen")};
}

runtime::Awaitable<BodyResult> open_session(CliState& state, SessionOpen params, ProbeFn probe) {
  // An unknown provider key ends the command with parse_provider's error before any probe runs.
  auto provider = parse_provider(params.provider);
  if (!provider) co_return provider.error();
  // The probe starts CLI processes and may take long: it runs before the host mutex is taken.
  readiness::ProviderReport report = co_await probe(*provider);
  // A report that carries a code is refused with that code and "<name> is not ready (<state>)". A
  // report without a code but also without a path becomes cli_not_installed.
  if (report.code) {
    std::string message = std::string(display_name(*provider)) + " is not ready (" +
                          std::string(readiness::name(report.state)) + ")";
    co_return CommandError(std::string(*report.code), std::move(message));
  }
  if (!report.path) co_return CommandError::literal("cli_not_installed", "CLI not found");
  std::optional<std::string> model = std::move(params.model);
  // Claude sessions opened without a model get "sonnet"; other providers keep none.
  if (!model && *provider == provider::Provider::Claude) model = "sonnet";

  // From here the host mutex is held across the whole open, so every other command that locks the
  // host waits for it.
  auto host = co_await state.host.lock();
  auto opened = co_await host->open_session(*provider, *report.path, std::move(params.instructions),
                                            std::move(params.tools), std::move(model), std::move(params.resume_id));
  host.unlock();
  if (!opened) co_return fail(opened.error());
  co_return session_reply("sessionId", *opened);
}

runtime::Awaitable<BodyResult> send_message(CliState& state, boost::uuids::uuid session_id, std::string text,
                                            std::string context) {
  if (auto bad = check_message(text, context)) co_return fail(*bad);
  // The host is held for the lookup only: the wait for the actor's answer (which includes starting
  // the CLI and writing the message to it) must not hold up the commands of other sessions.
  std::optional<messages::CommandSender> found = co_await commands_of(state, session_id);
  if (!found) co_return fail(HostError::of(HostErrorKind::UnknownSession));
  messages::CommandSender commands = std::move(*found);
  // The reply sender travels inside the Send command, and the actor answers on it.
  auto [reply_tx, reply_rx] = runtime::oneshot<messages::TurnReply>();
  messages::SessionCommand command{messages::SessionCommand::Send{std::move(text), std::move(context), std::move(reply_tx)}};
  // A false send means the actor's channel is closed. A reply without a value means the reply
  // sender was dropped unanswered. Both are reported as SessionClosed.
  bool sent = co_await commands.send(std::move(command));
  if (!sent) co_return fail(HostError::of(HostErrorKind::SessionClosed));
  std::optional<messages::TurnReply> answer = co_await reply_rx.receive();
  if (!answer) co_return fail(HostError::of(HostErrorKind::SessionClosed));
  // An answer holding an error is the actor's refusal and is passed on as its HostError.
  if (!*answer) co_return fail(answer->error());
  co_return session_reply("turnId", answer->value());
}

runtime::Awaitable<BodyResult> interrupt_turn(CliState& state, boost::uuids::uuid session_id) {
  std::optional<messages::CommandSender> found = co_await commands_of(state, session_id);
  if (!found) co_return fail(HostError::of(HostErrorKind::UnknownSession));
  messages::CommandSender commands = std::move(*found);
  messages::SessionCommand command{messages::SessionCommand::Interrupt{}};
  // Success only means the Interrupt was queued; no answer from the actor is awaited.
  bool sent = co_await commands.send(std::move(command));
  if (!sent) co_return fail(HostError::of(HostErrorKind::SessionClosed));
  co_return std::string("{}");
}

runtime::Awaitable<BodyResult> close_session(CliState& state, boost::uuids::uuid session_id,
                                             std::optional<bool> delete_history) {
  bool remove_history = delete_history.value_or(false);
  auto host = co_await state.host.lock();
  // extract takes the entry out while the lock is held, so a second close of the same id finds
  // nothing and fails with UnknownSession.
  auto node = host->sessions().extract(session_id);
  host.unlock();  // the session is unknown from here on; its close is its own business
  if (node.empty()) co_return fail(HostError::of(HostErrorKind::UnknownSession));
  host::SessionHandle handle = std::move(node.mapped());
  messages::SessionCommand command{messages::SessionCommand::Close{remove_history}};
  (void)co_await handle.commands.send(std::move(command));  // an ended actor needs no close
  co_return std::string("{}");
}

runtime::Awaitable<BodyResult> delete_history(CliState& state, std::string provider_key) {
  auto provider = parse_provider(provider_key);
  if (!provider) co_return provider.error();
  auto host = co_await state.host.lock();
  // The raw pointer captured for the blocking task stays valid because the guard lives until the
  // unlock below, which comes after the task is awaited.
  host::CliHost* h = &*host;
  provider::Provider p = *provider;
  // A file-system walk: on the blocking pool, with the host mutex held throughout.
  auto deleted = co_await runtime::run_blocking([h, p] { return h->delete_all_history(p); });
  host.unlock();
  // A failure becomes cli_crashed with the host's text; success replies with the count, for
  // example {"deleted":3}.
  if (!deleted) co_return CommandError("cli_crashed", "could not delete the CLI history: " + deleted.error().text);
  co_return "{\"deleted\":" + std::to_string(*deleted) + "}";
}

runtime::Awaitable<BodyResult> sign_out(CliState& state) {
  auto host = co_await state.host.lock();
  // Every flag before any close: a tool call arriving in between is refused as signed out.
  for (auto& [id, handle] : host->sessions()) handle.proxy->signed_out.store(true);
  // close_all runs with the host still locked, and the guard is released only when the coroutine
  // ends.
  co_await host->close_all();
  co_return std::string("{}");
}

}  // namespace korvel::cli
