/*
 * Implements what both drivers share: a ProcessSpec built from spec_ and env_ for every start, the
 * single held child, its output lines, and its termination; make_driver picks the subclass.
 */
#include "session/driver.hpp"

#include "session/claude.hpp"
#include "session/codex.hpp"

namespace korvel::session {

Driver::Driver(launch::LaunchSpec spec, runtime::EnvList env) : spec_(std::move(spec)), env_(std::move(env)) {}

StartResult Driver::start(const runtime::Executor& ex, std::vector<std::string> args) const {
  process::ProcessSpec p;
  p.program = spec_.program.native();
  p.args = std::move(args);
  p.cwd = spec_.workdir.native();
  p.env = env_;
  p.max_line_bytes = process::kDefaultMaxLineBytes;
  // Copied, not moved: start is const and runs again for every restart or turn.
  p.group_record_dir = spec_.run_dir;
  auto child = process::ChildProcess::start(ex, std::move(p));
  if (!child) return SessionError::spawn(child.error());
  return std::move(*child);
}

void Driver::hold(process::ChildProcess child) {
  // Resetting before storing ends the old group before the new child is held.
  child_.reset();  // the old process group dies first
  child_ = std::make_unique<process::ChildProcess>(std::move(child));
}

runtime::Awaitable<std::optional<std::string>> Driver::next_line() {
  if (!child_) co_return std::nullopt;
  co_return co_await child_->next_line();
}

std::optional<std::string_view> Driver::try_next_line_view() {
  if (!child_) return std::nullopt;
  return child_->try_next_line_view();
}

void Driver::terminate() {
  if (!child_) return;
  child_->terminate();
  child_.reset();
}

std::unique_ptr<Driver> make_driver(provider::Provider provider, launch::LaunchSpec spec, runtime::EnvList env) {
  // Every provider other than Codex gets a ClaudeDriver.
  if (provider == provider::Provider::Codex) return std::make_unique<CodexDriver>(std::move(spec), std::move(env));
  return std::make_unique<ClaudeDriver>(std::move(spec), std::move(env));
}

}  // namespace korvel::session
