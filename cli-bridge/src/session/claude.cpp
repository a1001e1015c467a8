/*
 * Builds the stream-json lines ClaudeDriver writes to Claude Code and drives one process across
 * turns. send_turn starts the process only when none is running, through start_process, which
 * builds arguments from spec_ and holds the new child in place of any old one. parse_line keeps
 * spec_.resume_id at the latest reported conversation, so a restart after the process has gone
 * resumes it. interrupt only writes a control request; ending the turn is left to the CLI.
 */
#include "session/claude.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

#include "common/json.hpp"
#include "launch/claude.hpp"

namespace korvel::session {

std::string ClaudeDriver::user_line(std::string_view text) {
  std::string line;
  json::ObjectWriter w(line);
  w.string("type", "user");
  w.key("message");
  // The inner writer appends to the same buffer right after the "message" key, so it is closed
  // before the outer one to nest the object.
  json::ObjectWriter m(line);
  m.string("role", "user").string("content", text);
  m.close();
  w.close();
  return line;
}

std::string ClaudeDriver::interrupt_line(std::uint64_t n) {
  std::string line;
  json::ObjectWriter w(line);
  w.string("type", "control_request").string("request_id", "req_int_" + std::to_string(n));
  w.raw("request", R"({"subtype":"interrupt"})");
  w.close();
  return line;
}

SessionResult ClaudeDriver::start_process(const runtime::Executor& ex) {
  auto args = launch::claude::build(spec_);
  if (!args) return SessionError::launch_failed(args.error());
  auto child = start(ex, std::move(*args));
  if (!child) return child.error();
  hold(std::move(*child));
  return {};
}

runtime::Awaitable<SessionResult> ClaudeDriver::send_turn(std::string text) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (!running()) {
    auto started = start_process(ex);
    if (!started) co_return started.error();
  }
  std::string line = user_line(text);
  if (!child_) co_return SessionError::not_running();
  auto written = co_await child_->write_line(line);
  if (written) co_return SessionResult{};
  if (!error::process_gone(written.error())) co_return SessionError::io_failed(written.error());
  // The process has gone: one restart and one more write, no third attempt.
  child_->terminate();
  // The line built for the failed write is written once more, to a new process started from spec_
  // and its current resume_id.
  auto restarted = start_process(ex);
  if (!restarted) co_return restarted.error();
  if (!child_) co_return SessionError::not_running();
  auto again = co_await child_->write_line(line);
  if (!again) co_return SessionError::io_failed(again.error());
  co_return SessionResult{};
}

runtime::Awaitable<SessionResult> ClaudeDriver::interrupt() {
  if (!running()) co_return SessionResult{};
  std::uint64_t n = interrupt_counter_;
  // The counter stops at its maximum instead of wrapping to 0, so from then on every request
  // reuses that number.
  if (interrupt_counter_ != std::numeric_limits<std::uint64_t>::max()) ++interrupt_counter_;
  auto written = co_await child_->write_line(interrupt_line(n));
  if (!written) co_return SessionError::io_failed(written.error());
  co_return SessionResult{};
}

void ClaudeDriver::parse_line(std::string_view line, std::vector<event::BridgeEvent>& out) {
  parser_.feed_line(line, out);
  // When one line yields several Session events, the id of the last one is kept.
  for (const auto& ev : out)
    if (const auto* s = std::get_if<event::Session>(&ev)) spec_.resume_id = s->id;
}

}  // namespace korvel::session
