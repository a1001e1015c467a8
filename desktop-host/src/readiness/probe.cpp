// The readiness check of one provider and the `cli_status` body.
#include "locate/find.hpp"
#include "readiness/readiness.hpp"

namespace korvel::readiness {

namespace {

using Gate = lockdown::GateOutcome::Kind;
using locate::auth::AuthState;

// The state once the gate let the sign-in probe run: signed out outranks a failed lockdown test.
ProviderState after_sign_in(Gate gate, AuthState auth) {
  if (auth == AuthState::LoggedOut) return ProviderState::LoggedOut;
  if (gate == Gate::Passed) return ProviderState::Ready;
  return ProviderState::LockdownFailed;  // Violations, NoPin or ProbeFailed
}

}  // namespace

boost::asio::awaitable<ProviderReport> probe(provider::Provider provider, ProbeLimits limits) {
  auto path = locate::find::locate(provider);
  if (!path) co_return report(provider, ProviderState::NotInstalled, std::nullopt, std::nullopt, AuthState::Unknown);

  runtime::EnvList no_extra_env;
  auto gate = co_await lockdown::static_gate(provider, *path, no_extra_env, limits.probe);
  std::optional<std::string> version;
  if (gate.kind == Gate::Passed || gate.kind == Gate::TooOld) version = gate.version.to_string();

  if (gate.kind == Gate::Unparsable || gate.kind == Gate::TooOld)
    co_return report(provider, ProviderState::VersionUnsupported, std::move(version), std::move(path),
                     AuthState::Unknown);

  auto auth = co_await locate::auth::detect(provider, *path, no_extra_env, limits.auth);
  co_return report(provider, after_sign_in(gate.kind, auth), std::move(version), std::move(path), auth);
}

boost::asio::awaitable<std::string> cli_status(ProbeLimits limits) {
  auto claude = co_await probe(provider::Provider::Claude, limits);
  auto codex = co_await probe(provider::Provider::Codex, limits);
  co_return status_reply(claude, codex);
}

}  // namespace korvel::readiness
