#include "session/claude.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

#include "common/json.hpp"
#include "launch/claude.hpp"

namespace korvel::session {

namespace {

process::ProcessSpec process_spec(const launch::LaunchSpec& spec, std::vector<std::string> args,
                                  const EnvPairs& env) {
  process::ProcessSpec p;
  p.program = spec.program.string();
  p.args = std::move(args);
  p.cwd = spec.workdir.string();
  p.env = env;
  p.max_line_bytes = process::kDefaultMaxLineBytes;
  p.group_record_dir = spec.run_dir;
  return p;
}

}  // namespace

ClaudeDriver::ClaudeDriver(launch::LaunchSpec spec, EnvPairs env)
    : spec_(std::move(spec)), env_(std::move(env)), resume_id_(spec_.resume_id) {}

std::string ClaudeDriver::user_line(std::string_view text) {
  std::string line;
  json::ObjectWriter w(line);
  w.string("type", "user");
  w.key("message");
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

boost::system::result<void, SessionError> ClaudeDriver::start_process(const runtime::Executor& ex) {
  launch::LaunchSpec spec = spec_;
  spec.resume_id = resume_id_;
  auto args = launch::claude::build(spec);
  if (!args) return SessionError::launch_failed(args.error());
  auto child = process::ChildProcess::spawn(ex, process_spec(spec, std::move(*args), env_));
  if (!child) return SessionError::spawn(child.error());
  child_.reset();  // the old process group dies first
  child_.emplace(std::move(*child));
  return {};
}

runtime::Awaitable<boost::system::result<void, SessionError>> ClaudeDriver::send_turn(std::string text) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (!child_running()) {
    auto started = start_process(ex);
    if (!started) co_return started.error();
  }
  std::string line = user_line(text);
  if (!child_) co_return SessionError::not_running();
  auto written = co_await child_->write_line(line);
  if (written) co_return boost::system::result<void, SessionError>{};
  if (!error::process_gone(written.error())) co_return SessionError::io_failed(written.error());
  // The process has gone: one restart and one more write, no third attempt.
  child_->terminate();
  auto restarted = start_process(ex);
  if (!restarted) co_return restarted.error();
  if (!child_) co_return SessionError::not_running();
  auto again = co_await child_->write_line(line);
  if (!again) co_return SessionError::io_failed(again.error());
  co_return boost::system::result<void, SessionError>{};
}

runtime::Awaitable<std::optional<std::string>> ClaudeDriver::next_line() {
  if (!child_) co_return std::nullopt;
  co_return co_await child_->next_line();
}

runtime::Awaitable<boost::system::result<void, SessionError>> ClaudeDriver::interrupt() {
  if (!child_running()) co_return boost::system::result<void, SessionError>{};
  std::uint64_t n = interrupt_counter_;
  if (interrupt_counter_ != std::numeric_limits<std::uint64_t>::max()) ++interrupt_counter_;
  auto written = co_await child_->write_line(interrupt_line(n));
  if (!written) co_return SessionError::io_failed(written.error());
  co_return boost::system::result<void, SessionError>{};
}

void ClaudeDriver::terminate() {
  if (!child_) return;
  child_->terminate();
  child_.reset();
}

std::string ClaudeDriver::stderr_tail() const { return child_ ? child_->stderr_tail() : std::string(); }

bool ClaudeDriver::child_running() { return child_ && child_->is_running(); }

std::vector<event::BridgeEvent> ClaudeDriver::parse_line(std::string_view line) {
  auto events = parser_.feed_line(line);
  for (const auto& ev : events)
    if (const auto* s = std::get_if<event::Session>(&ev)) resume_id_ = s->id;
  return events;
}

}  // namespace korvel::session
