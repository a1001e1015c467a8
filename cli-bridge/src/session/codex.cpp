#include "session/codex.hpp"

#include <boost/asio/this_coro.hpp>

#include "launch/codex.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (their operator new
// and delete do match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvel::session {

CodexDriver::CodexDriver(launch::LaunchSpec spec, EnvPairs env)
    : spec_(std::move(spec)),
      env_(std::move(env)),
      parser_(std::make_unique<parse::codex::CodexParser>()),
      resume_id_(spec_.resume_id) {}

runtime::Awaitable<boost::system::result<void, SessionError>> CodexDriver::send_turn(std::string text) {
  auto ex = co_await boost::asio::this_coro::executor;
  terminate();
  interrupted_ = false;
  pending_thread_id_.reset();

  launch::LaunchSpec spec = spec_;
  spec.prompt = text;
  spec.resume_id = resume_id_;
  auto args = launch::codex::build(spec);
  if (!args) co_return SessionError::launch_failed(args.error());

  process::ProcessSpec p;
  p.program = spec.program.string();
  p.args = std::move(*args);
  p.cwd = spec.workdir.string();
  p.env = env_;
  p.max_line_bytes = process::kDefaultMaxLineBytes;
  p.group_record_dir = spec.run_dir;
  auto child = process::ChildProcess::spawn(ex, std::move(p));
  if (!child) co_return SessionError::spawn(child.error());

  // On a failed write the new child is dropped here, which kills its group.
  auto written = co_await child->write_line(std::move(text));
  if (!written) co_return SessionError::io_failed(written.error());
  child->close_stdin();

  child_.emplace(std::move(*child));
  parser_ = std::make_unique<parse::codex::CodexParser>();
  co_return boost::system::result<void, SessionError>{};
}

runtime::Awaitable<std::optional<std::string>> CodexDriver::next_line() {
  if (!child_) co_return std::nullopt;
  co_return co_await child_->next_line();
}

runtime::Awaitable<boost::system::result<void, SessionError>> CodexDriver::interrupt() {
  if (child_running()) {
    child_->terminate();
    interrupted_ = true;
  }
  co_return boost::system::result<void, SessionError>{};
}

void CodexDriver::terminate() {
  if (!child_) return;
  child_->terminate();
  child_.reset();
}

std::string CodexDriver::stderr_tail() const { return child_ ? child_->stderr_tail() : std::string(); }

bool CodexDriver::child_running() { return child_ && child_->is_running(); }

std::vector<event::BridgeEvent> CodexDriver::parse_line(std::string_view line) {
  auto events = parser_->feed_line(line);
  for (const auto& ev : events) {
    if (const auto* s = std::get_if<event::Session>(&ev)) pending_thread_id_ = s->id;
    const auto* done = std::get_if<event::TurnDone>(&ev);
    if (done && !done->error && pending_thread_id_) {
      resume_id_ = std::move(*pending_thread_id_);
      pending_thread_id_.reset();
    }
  }
  return events;
}

bool CodexDriver::take_interrupted() {
  if (!interrupted_) return false;
  interrupted_ = false;
  child_.reset();
  return true;
}

}  // namespace korvel::session
