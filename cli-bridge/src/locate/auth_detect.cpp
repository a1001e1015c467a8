// The sign-in status probe: the CLI's status command run to its end in a process group of its own,
// within a time bound, and its exit and output judged.
#include "common/utf8.hpp"
#include "env/env.hpp"
#include "locate/auth.hpp"
#include "runtime/command.hpp"

namespace korvel::locate::auth {

namespace {

AuthState judge(provider::Provider provider, const runtime::CommandOutput& run) {
  if (!run.status.code) return AuthState::Unknown;  // died by a signal
  if (provider == provider::Provider::Codex) return *run.status.code == 0 ? AuthState::LoggedIn : AuthState::LoggedOut;
  if (*run.status.code != 0) return AuthState::LoggedOut;
  if (run.stdout_truncated) return AuthState::Unknown;
  return classify_claude(run.status.code, utf8::decode_lossy(run.stdout_bytes));
}

}  // namespace

boost::asio::awaitable<AuthState> detect(provider::Provider provider, std::filesystem::path program,
                                         runtime::EnvList extra_env, std::chrono::milliseconds timeout) {
  runtime::CommandSpec spec;
  spec.program = program.string();
  spec.args = provider == provider::Provider::Codex ? std::vector<std::string>{"login", "status"}
                                                    : std::vector<std::string>{"auth", "status", "--json"};
  spec.env = env::child_environment(extra_env);
  spec.own_group = true;
  spec.limit = timeout;
  // Only Claude Code's standard output is read; everything else is drained and dropped.
  spec.max_stdout_bytes = provider == provider::Provider::Claude ? kClaudeStatusBudget : 0;
  spec.max_stderr_bytes = 0;
  auto run = co_await runtime::run_command(std::move(spec));
  if (!run) co_return AuthState::Unknown;
  co_return judge(provider, *run);
}

}  // namespace korvel::locate::auth
