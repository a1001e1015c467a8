// Report values and the `cli_status` reply text.
#include "common/json.hpp"
#include "readiness/readiness.hpp"

namespace korvel::readiness {

std::string_view name(ProviderState state) {
  switch (state) {
    case ProviderState::NotInstalled: return "NotInstalled";
    case ProviderState::LoggedOut: return "LoggedOut";
    case ProviderState::VersionUnsupported: return "VersionUnsupported";
    case ProviderState::LockdownFailed: return "LockdownFailed";
    case ProviderState::Ready: return "Ready";
  }
  // Reached only with a value outside the enumerators, which then reads as NotInstalled.
  return "NotInstalled";
}

std::optional<std::string_view> code(ProviderState state) {
  switch (state) {
    case ProviderState::NotInstalled: return "cli_not_installed";
    case ProviderState::LoggedOut: return "cli_logged_out";
    case ProviderState::VersionUnsupported: return "cli_version_unsupported";
    case ProviderState::LockdownFailed: return "lockdown_failed";
    case ProviderState::Ready: return std::nullopt;
  }
  // Likewise, an out-of-range value gets no code.
  return std::nullopt;
}

ProviderReport report(provider::Provider provider, ProviderState state, std::optional<std::string> version,
                      std::optional<std::filesystem::path> path, locate::auth::AuthState auth) {
  ProviderReport r;
  r.provider = provider;
  r.state = state;
  r.version = std::move(version);
  r.path = std::move(path);
  // The code comes from the state, so it is absent exactly when the state is Ready.
  r.code = code(state);
  // For example, Ready with Unknown auth gives true, while LoggedOut with Unknown auth gives
  // false.
  r.login_unconfirmed = state == ProviderState::Ready && auth == locate::auth::AuthState::Unknown;
  r.auth = auth;
  return r;
}

namespace {

// Builds one provider's object; the path and auth fields are left out.
boost::json::value report_value(const ProviderReport& r) {
  boost::json::object o;
  // An absent code or version is written as JSON null, so every provider object carries all five
  // keys.
  o["detail"] = r.code ? boost::json::value(*r.code) : boost::json::value(nullptr);
  o["loginUnconfirmed"] = r.login_unconfirmed;
  o["provider"] = provider::key(r.provider);
  o["state"] = name(r.state);
  o["version"] = r.version ? boost::json::value(*r.version) : boost::json::value(nullptr);
  return o;
}

}  // namespace

std::string status_reply(const ProviderReport& claude, const ProviderReport& codex) {
  boost::json::object reply;
  // The reports appear in argument order: claude first, then codex.
  reply["providers"] = boost::json::array{report_value(claude), report_value(codex)};
  return json::to_text(reply);  // keys in byte order, which is the order the page expects
}

}  // namespace korvel::readiness
