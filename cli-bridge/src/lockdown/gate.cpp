// Running the version, help and feature probes, and the gate over their texts.
#include "common/utf8.hpp"
#include "env/env.hpp"
#include "lockdown/lockdown.hpp"
#include "runtime/command.hpp"

namespace korvel::lockdown {

using Kind = GateOutcome::Kind;

// Returns standard output and standard error decoded and joined by a newline, or none when the
// command cannot run or does not succeed, so text printed on either stream is seen.
boost::asio::awaitable<std::optional<std::string>> probe(std::filesystem::path program,
                                                         std::vector<std::string> args, runtime::EnvList extra_env,
                                                         std::chrono::milliseconds timeout) {
  runtime::CommandSpec spec;
  spec.program = program.string();
  spec.args = std::move(args);
  spec.env = env::child_environment(extra_env);
  spec.own_group = false;  // a time-out kills the child only
  spec.limit = timeout;
  auto run = co_await runtime::run_command(std::move(spec));
  if (!run || !run->status.success()) co_return std::nullopt;
  co_return utf8::decode_lossy(run->stdout_bytes) + "\n" + utf8::decode_lossy(run->stderr_bytes);
}

boost::asio::awaitable<GateOutcome> static_gate(provider::Provider provider, std::filesystem::path program,
                                                runtime::EnvList extra_env, std::chrono::milliseconds timeout) {
  // A provider without a pin in LOCKDOWN_PINS ends the gate before any probe runs.
  const auto* pin = locate::version::find_pin(provider);
  if (!pin) co_return GateOutcome{Kind::NoPin, {}, {}};

  std::vector<std::string> version_args{"--version"};
  auto version_text = co_await probe(program, std::move(version_args), extra_env, timeout);
  if (!version_text) co_return GateOutcome{Kind::ProbeFailed, {}, {}};
  // The version is judged before the help probe, so a too-old CLI is reported with its version and
  // its help is never read.
  auto check = locate::version::gate(*version_text, pin->minimum);
  if (check.kind == locate::version::VersionCheck::Kind::Unparsable) co_return GateOutcome{Kind::Unparsable, {}, {}};
  if (check.kind == locate::version::VersionCheck::Kind::TooOld)
    co_return GateOutcome{Kind::TooOld, check.version, {}};

  const auto& req = requirements(provider);
  std::vector<std::string> help_args(req.help_args.begin(), req.help_args.end());
  auto help_text = co_await probe(program, std::move(help_args), extra_env, timeout);
  if (!help_text) co_return GateOutcome{Kind::ProbeFailed, {}, {}};
  auto violations = help_violations(req, *help_text);

  // The features list probe runs only when the requirements name features; its violations are
  // appended after the help ones.
  if (!req.feature_names.empty()) {
    std::vector<std::string> feature_args{"features", "list"};
    auto feature_text = co_await probe(program, std::move(feature_args), extra_env, timeout);
    // A failed features probe returns ProbeFailed, discarding any help violations already found.
    if (!feature_text) co_return GateOutcome{Kind::ProbeFailed, {}, {}};
    for (auto& v : feature_violations(req, *feature_text)) violations.push_back(std::move(v));
  }

  if (!violations.empty()) co_return GateOutcome{Kind::Violations, {}, std::move(violations)};
  // Passed carries the version read, like TooOld; the other outcomes carry an empty version.
  co_return GateOutcome{Kind::Passed, check.version, {}};
}

}  // namespace korvel::lockdown
