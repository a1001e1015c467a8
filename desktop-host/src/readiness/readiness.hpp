// Provider readiness: whether a coding-agent CLI is installed, recent enough, locked down and
// signed in, judged afresh on every call; and the reply of the page command `cli_status`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "locate/auth.hpp"
#include "lockdown/lockdown.hpp"
#include "provider/provider.hpp"

namespace korvel::readiness {

enum class ProviderState { NotInstalled, LoggedOut, VersionUnsupported, LockdownFailed, Ready };

// The name sent to the page ("NotInstalled", ...).
std::string_view name(ProviderState state);
// The page error code of a state that is not ready ("cli_not_installed", ...); none for Ready.
std::optional<std::string_view> code(ProviderState state);

struct ProviderReport {
  provider::Provider provider = provider::Provider::Claude;
  ProviderState state = ProviderState::NotInstalled;
  std::optional<std::string> version;          // only after the gate ended Passed or TooOld
  std::optional<std::filesystem::path> path;   // the executable; never sent to the page
  std::optional<std::string_view> code;        // none exactly when Ready
  bool login_unconfirmed = false;              // Ready with the sign-in state Unknown
  locate::auth::AuthState auth = locate::auth::AuthState::Unknown;

  friend bool operator==(const ProviderReport&, const ProviderReport&) = default;
};

// The time bounds of the probes; tests shorten them.
struct ProbeLimits {
  std::chrono::milliseconds probe = lockdown::kProbeTimeout;  // each of version, help, features
  std::chrono::milliseconds auth = locate::auth::kAuthTimeout;
};

ProviderReport report(provider::Provider provider, ProviderState state, std::optional<std::string> version,
                      std::optional<std::filesystem::path> path, locate::auth::AuthState auth);

// Locates the CLI, runs the static gate and, unless the version was unreadable or too old, the
// sign-in probe. Never fails: every failure below is a state.
boost::asio::awaitable<ProviderReport> probe(provider::Provider provider, ProbeLimits limits = {});

// {"providers":[...]} with each report's "detail", "loginUnconfirmed", "provider", "state" and
// "version" (the path is never sent).
std::string status_reply(const ProviderReport& claude, const ProviderReport& codex);

// The body of `cli_status`: Claude Code probed first, then Codex, never both at once.
boost::asio::awaitable<std::string> cli_status(ProbeLimits limits = {});

}  // namespace korvel::readiness
