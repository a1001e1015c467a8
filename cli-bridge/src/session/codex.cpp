/*
 * Drives Codex with one process per turn: send_turn kills the previous child, starts a new one for
 * the turn text, writes the text to its standard input and closes it, then holds the child and a
 * fresh parser. interrupt terminates the running child and sets interrupted_, which
 * take_interrupted reports once, clears, and answers by dropping the child.
 */
#include "session/codex.hpp"

#include <boost/asio/this_coro.hpp>

#include "launch/codex.hpp"

namespace korvel::session {

CodexDriver::CodexDriver(launch::LaunchSpec spec, runtime::EnvList env)
    : Driver(std::move(spec), std::move(env)), parser_(std::make_unique<parse::codex::CodexParser>()) {}

runtime::Awaitable<SessionResult> CodexDriver::send_turn(std::string text) {
  auto ex = co_await boost::asio::this_coro::executor;
  terminate();
  interrupted_ = false;
  pending_thread_id_.reset();

  // The copy carries the prompt, so spec_ keeps no turn text between turns.
  launch::LaunchSpec spec = spec_;
  spec.prompt = text;
  auto args = launch::codex::build(spec);
  if (!args) co_return SessionError::launch_failed(args.error());
  auto child = start(ex, std::move(*args));
  if (!child) co_return child.error();

  // On a failed write the new child is dropped here, which kills its group.
  auto written = co_await child->write_line(std::move(text));
  if (!written) co_return SessionError::io_failed(written.error());
  child->close_stdin();

  hold(std::move(*child));
  parser_ = std::make_unique<parse::codex::CodexParser>();
  co_return SessionResult{};
}

runtime::Awaitable<SessionResult> CodexDriver::interrupt() {
  if (running()) {
    child_->terminate();
    interrupted_ = true;
  }
  co_return SessionResult{};
}

void CodexDriver::parse_line(std::string_view line, std::vector<event::BridgeEvent>& out) {
  parser_->feed_line(line, out);
  for (const auto& ev : out) {
    if (const auto* s = std::get_if<event::Session>(&ev)) pending_thread_id_ = s->id;
    const auto* done = std::get_if<event::TurnDone>(&ev);
    // A thread reported by a turn that ends with an error stays pending and is cleared by the next
    // send_turn, so resume_id keeps the last good thread.
    if (done && !done->error && pending_thread_id_) {
      spec_.resume_id = std::move(*pending_thread_id_);
      pending_thread_id_.reset();
    }
  }
}

bool CodexDriver::take_interrupted() {
  if (!interrupted_) return false;
  interrupted_ = false;
  child_.reset();  // dropping it kills its group
  return true;
}

}  // namespace korvel::session
