/*
 * Checks the readiness report built for one provider and the status reply text built from two such
 * reports. The first test runs a table of provider states and sign-in states through report. It
 * checks the derived detail code and login-unconfirmed flag, and that version, path and auth pass
 * through unchanged. The second test compares status_reply output byte for byte against expected
 * JSON.
 */
#include <gtest/gtest.h>

#include "readiness/readiness.hpp"

namespace {

using korvel::locate::auth::AuthState;
using korvel::provider::Provider;
using namespace korvel::readiness;

// Ready yields no code. Login is left unconfirmed only when the state is Ready and the sign-in
// state is Unknown, so LockdownFailed with LoggedIn still reports lockdown_failed with the flag
// false.
TEST(ProviderReportFill, CodeAndUnconfirmedFollowStateAndSignIn) {
  struct Case {
    ProviderState state;
    AuthState auth;
    std::optional<std::string_view> code;
    bool unconfirmed;
  };
  const Case cases[] = {
      {ProviderState::NotInstalled, AuthState::Unknown, "cli_not_installed", false},
      {ProviderState::LoggedOut, AuthState::LoggedOut, "cli_logged_out", false},
      {ProviderState::VersionUnsupported, AuthState::Unknown, "cli_version_unsupported", false},
      {ProviderState::LockdownFailed, AuthState::Unknown, "lockdown_failed", false},
      {ProviderState::LockdownFailed, AuthState::LoggedIn, "lockdown_failed", false},
      {ProviderState::Ready, AuthState::LoggedIn, std::nullopt, false},
      {ProviderState::Ready, AuthState::Unknown, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Every row passes the same version and path, so the last three checks show those fields
    // copied through whatever the state.
    auto r = report(Provider::Codex, c.state, "1.2.3", "/bin/codex", c.auth);
    // The streamed state name labels a failing row, since the table itself carries no index.
    EXPECT_EQ(r.code, c.code) << name(c.state);
    EXPECT_EQ(r.login_unconfirmed, c.unconfirmed) << name(c.state);
    EXPECT_EQ(r.auth, c.auth);
    EXPECT_EQ(r.version, "1.2.3");
    EXPECT_EQ(r.path, std::filesystem::path("/bin/codex"));
  }
}

TEST(StatusReply, ExactTextWithKeyOrderAndNoPath) {
  struct Case {
    ProviderReport claude, codex;
    std::string want;
  };
  // Each expected text lists object keys in ascending order and writes an absent version as null.
  // It has no path field even when a path was given, as in the "/x/claude" rows.
  const Case cases[] = {
      {report(Provider::Claude, ProviderState::NotInstalled, std::nullopt, std::nullopt, AuthState::Unknown),
       report(Provider::Codex, ProviderState::NotInstalled, std::nullopt, std::nullopt, AuthState::Unknown),
       R"({"providers":[)"
       R"({"detail":"cli_not_installed","loginUnconfirmed":false,"provider":"claude","state":"NotInstalled","version":null},)"
       R"({"detail":"cli_not_installed","loginUnconfirmed":false,"provider":"codex","state":"NotInstalled","version":null}]})"},
      {report(Provider::Claude, ProviderState::VersionUnsupported, "2.1.0", "/x/claude", AuthState::Unknown),
       report(Provider::Codex, ProviderState::Ready, "0.169.0", "/x/codex", AuthState::Unknown),
       R"({"providers":[)"
       R"({"detail":"cli_version_unsupported","loginUnconfirmed":false,"provider":"claude","state":"VersionUnsupported","version":"2.1.0"},)"
       R"({"detail":null,"loginUnconfirmed":true,"provider":"codex","state":"Ready","version":"0.169.0"}]})"},
      {report(Provider::Claude, ProviderState::LoggedOut, std::nullopt, "/x/claude", AuthState::LoggedOut),
       report(Provider::Codex, ProviderState::LockdownFailed, std::nullopt, "/x/codex", AuthState::Unknown),
       R"({"providers":[)"
       R"({"detail":"cli_logged_out","loginUnconfirmed":false,"provider":"claude","state":"LoggedOut","version":null},)"
       R"({"detail":"lockdown_failed","loginUnconfirmed":false,"provider":"codex","state":"LockdownFailed","version":null}]})"},
  };
  // Claude's report is passed first and so appears first in the providers array.
  for (const auto& c : cases) EXPECT_EQ(status_reply(c.claude, c.codex), c.want);
}

}  // namespace
