#include "session/driver.hpp"

#include "session/claude.hpp"
#include "session/codex.hpp"

namespace korvel::session {

namespace {

std::optional<std::string> text_of(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return p->native();
}

std::optional<std::filesystem::path> path_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::filesystem::path(*s);
}

}  // namespace

LaunchSettings::LaunchSettings(const launch::LaunchSpec& spec)
    : program(spec.program.native()),
      workdir(spec.workdir.native()),
      mcp_command(spec.mcp.command.native()),
      host_url(spec.mcp.host_url),
      secret_file(spec.mcp.secret_file.native()),
      model(spec.model),
      instructions_file(text_of(spec.instructions_file)),
      mcp_config_file(text_of(spec.mcp_config_file)),
      run_dir(text_of(spec.run_dir)) {}

launch::LaunchSpec LaunchSettings::spec() const {
  launch::LaunchSpec spec;
  spec.program = program;
  spec.workdir = workdir;
  spec.mcp.command = mcp_command;
  spec.mcp.host_url = host_url;
  spec.mcp.secret_file = secret_file;
  spec.model = model;
  spec.instructions_file = path_of(instructions_file);
  spec.mcp_config_file = path_of(mcp_config_file);
  spec.run_dir = path_of(run_dir);
  return spec;
}

Driver::Driver(launch::LaunchSpec spec, EnvPairs env)
    : settings_(spec), env_(std::move(env)), resume_id_(std::move(spec.resume_id)) {}

boost::system::result<process::ChildProcess, SessionError> Driver::start(const runtime::Executor& ex,
                                                                         std::vector<std::string> args) const {
  process::ProcessSpec p;
  p.program = settings_.program;
  p.args = std::move(args);
  p.cwd = settings_.workdir;
  p.env = env_;
  p.max_line_bytes = process::kDefaultMaxLineBytes;
  p.group_record_dir = path_of(settings_.run_dir);
  auto child = process::ChildProcess::start(ex, std::move(p));
  if (!child) return SessionError::spawn(child.error());
  return std::move(*child);
}

void Driver::hold(process::ChildProcess child) {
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

std::unique_ptr<Driver> make_driver(provider::Provider provider, launch::LaunchSpec spec, EnvPairs env) {
  if (provider == provider::Provider::Codex) return std::make_unique<CodexDriver>(std::move(spec), std::move(env));
  return std::make_unique<ClaudeDriver>(std::move(spec), std::move(env));
}

}  // namespace korvel::session
