#include "session/cli_process.hpp"

namespace korvel::session {

boost::system::result<process::ChildProcess, SessionError> CliProcess::spawn(const runtime::Executor& ex,
                                                                             std::vector<std::string> args) const {
  process::ProcessSpec p;
  p.program = spec_.program.string();
  p.args = std::move(args);
  p.cwd = spec_.workdir.string();
  p.env = env_;
  p.max_line_bytes = process::kDefaultMaxLineBytes;
  p.group_record_dir = spec_.run_dir;
  auto child = process::ChildProcess::spawn(ex, std::move(p));
  if (!child) return SessionError::spawn(child.error());
  return std::move(*child);
}

void CliProcess::hold(process::ChildProcess child) {
  child_.reset();  // the old process group dies first
  child_.emplace(std::move(child));
}

runtime::Awaitable<std::optional<std::string>> CliProcess::next_line() {
  if (!child_) co_return std::nullopt;
  co_return co_await child_->next_line();
}

void CliProcess::terminate() {
  if (!child_) return;
  child_->terminate();
  child_.reset();
}

}  // namespace korvel::session
