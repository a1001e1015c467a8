// Provider readiness against fake CLIs found on a PATH of the test's own.
#include <gtest/gtest.h>

#include "testing/script_cli.hpp"
#include "readiness/readiness.hpp"

namespace {

using namespace std::chrono_literals;
using korvel::locate::auth::AuthState;
using korvel::provider::Provider;
using korvel::testing::FakeCli;
using korvel::testing::run;
using korvel::testing::sample;
using korvel::testing::ScopedEnv;
using korvel::testing::TempDir;
using namespace korvel::readiness;
using Strings = std::vector<std::string>;

// HOME is an empty temporary directory and PATH holds the fakes' directories, then the system's.
class Installed {
  // Declared before the two ScopedEnv members so the directory exists when HOME is pointed at it,
  // and is destroyed only after both variables are put back.
  TempDir home_;
  ScopedEnv home_env_, path_env_;

 public:
  // PATH and HOME stay overridden for this object's lifetime, so each test must keep it alive
  // across every probe it runs.
  explicit Installed(const std::vector<const FakeCli*>& fakes)
      : home_env_("HOME", home_.path().string()), path_env_("PATH", path_of(fakes)) {}

 private:
  // Joins each fake's bin directory, in the given order, in front of the system directories: two
  // fakes give "a:b:/usr/bin:/bin". A fake listed earlier is found first, and with no fakes only
  // "/usr/bin:/bin" is searched.
  static std::string path_of(const std::vector<const FakeCli*>& fakes) {
    std::string path;
    for (const auto* f : fakes) path += f->bin_dir().string() + ":";
    return path + "/usr/bin:/bin";
  }
};

// Searches again from the start after every erase, so each occurrence is removed, including one
// formed by an earlier removal: "--x" taken out of "-----xx" leaves "".
std::string without(std::string text, const std::string& what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what)) text.erase(at, what.size());
  return text;
}

TEST(ProviderProbe, RecordedClisAreReady) {
  FakeCli claude = FakeCli::real_claude(), codex = FakeCli::real_codex();
  Installed installed({&claude, &codex});
  auto c = run(probe(Provider::Claude));
  EXPECT_EQ(c, report(Provider::Claude, ProviderState::Ready, "2.1.328", claude.program(), AuthState::LoggedIn));
  auto x = run(probe(Provider::Codex));
  EXPECT_EQ(x, report(Provider::Codex, ProviderState::Ready, "0.169.0", codex.program(), AuthState::LoggedIn));
  // Each fake records its arguments in call order, so these lists fix both which commands the
  // probe runs and their sequence.
  EXPECT_EQ(claude.calls(), (Strings{"--version", "--help", "auth status --json"}));
  EXPECT_EQ(codex.calls(), (Strings{"--version", "exec --help", "features list", "login status"}));
}

// One row of the table: how to alter a recorded fake, the report the probe must give, and whether
// the probe's last call was the sign-in query.
struct StateCase {
  const char* name;
  Provider provider;
  std::function<void(FakeCli&)> edit;
  ProviderState state;
  std::optional<std::string> version;
  AuthState auth;
  bool sign_in_asked;
};

TEST(ProviderProbe, StatesTable) {
  // A recorded help text with one option removed, which the two Claude rows below use to reach the
  // LoggedOut and LockdownFailed states.
  const std::string claude_help_lacking = without(sample("claude/help.stdout"), "--disable-slash-commands");
  const StateCase cases[] = {
      {"too old: sign-in never asked", Provider::Claude,
       [](FakeCli& f) { f.prints("--version", "2.1.0 (Claude Code)\n"); }, ProviderState::VersionUnsupported,
       "2.1.0", AuthState::Unknown, false},
      {"unreadable version", Provider::Codex, [](FakeCli& f) { f.prints("--version", "codex-cli\n"); },
       ProviderState::VersionUnsupported, std::nullopt, AuthState::Unknown, false},
      {"help lacks a mention, signed out", Provider::Claude,
       [&](FakeCli& f) {
         f.prints("--help", claude_help_lacking);
         // The trailing 1 is the exit status, as the "version exits non-zero" row uses it; a
         // signed-out answer is given with a failing exit.
         f.prints_sample("auth status --json", "claude/auth-status-signed-out.stdout", 1);
       },
       ProviderState::LoggedOut, std::nullopt, AuthState::LoggedOut, true},
      {"help lacks a mention, sign-in unknown", Provider::Claude,
       [&](FakeCli& f) {
         f.prints("--help", claude_help_lacking);
         f.prints("auth status --json", "not json");
       },
       ProviderState::LockdownFailed, std::nullopt, AuthState::Unknown, true},
      {"help lacks a mention, signed in", Provider::Codex,
       [](FakeCli& f) { f.prints("exec --help", without(sample("codex/exec-help.stdout"), "--json")); },
       ProviderState::LockdownFailed, std::nullopt, AuthState::LoggedIn, true},
      {"version exits non-zero, signed in", Provider::Codex,
       [](FakeCli& f) { f.prints_sample("--version", "codex/version.stdout", 1); }, ProviderState::LockdownFailed,
       std::nullopt, AuthState::LoggedIn, true},
      {"signed out outranks everything after the version", Provider::Codex,
       [](FakeCli& f) { f.on("login status", "exit 1"); }, ProviderState::LoggedOut, "0.169.0",
       AuthState::LoggedOut, true},
      {"sign-in status times out", Provider::Claude, [](FakeCli& f) { f.on("auth status --json", "exec sleep 1000"); },
       ProviderState::Ready, "2.1.328", AuthState::Unknown, true},
  };
  for (const auto& c : cases) {
    // A fresh fake per row, so calls() holds only this probe's calls and no row's edits leak into
    // the next.
    FakeCli f = c.provider == Provider::Claude ? FakeCli::real_claude() : FakeCli::real_codex();
    c.edit(f);
    Installed installed({&f});
    auto got = run(probe(c.provider, ProbeLimits{15s, 1s}));
    EXPECT_EQ(got, report(c.provider, c.state, c.version, f.program(), c.auth)) << c.name;
    auto calls = f.calls();
    // The sign-in query is the last call in the recorded sequences above, so a probe that stopped
    // early, as in the too-old rows, leaves some other command last and gives false.
    bool asked = !calls.empty() && (calls.back() == "auth status --json" || calls.back() == "login status");
    EXPECT_EQ(asked, c.sign_in_asked) << c.name;
  }
}

TEST(CliStatus, NothingInstalled) {
  // Its directory is left off PATH, so an empty call list shows cli_status never found or ran it.
  FakeCli elsewhere = FakeCli::real_codex();  // not on PATH: never run
  Installed installed({});
  EXPECT_EQ(run(cli_status()),
            R"({"providers":[)"
            R"({"detail":"cli_not_installed","loginUnconfirmed":false,"provider":"claude","state":"NotInstalled","version":null},)"
            R"({"detail":"cli_not_installed","loginUnconfirmed":false,"provider":"codex","state":"NotInstalled","version":null}]})");
  EXPECT_EQ(elsewhere.calls(), Strings{});
}

// Claude's sign-in check logs its begin and end, and Codex logs when its version call begins; the
// order "claude-begin", "claude-end", "codex-begin" shows Claude finished before Codex started.
TEST(CliStatus, ClaudeFirstThenCodexOneAtATime) {
  // Each fake notes when its calls begin and end in one shared log.
  TempDir shared;
  // Quoted because the path is pasted into shell commands run by the fakes.
  const std::string log = korvel::testing::shell_quote((shared / "order.log").string());
  FakeCli claude = FakeCli::real_claude(), codex = FakeCli::real_codex();
  claude.on("auth status --json", "echo claude-begin >> " + log + "; echo '{\"loggedIn\":true}'; "
                                  "echo claude-end >> " + log + "; exit 0");
  codex.on("--version", "echo codex-begin >> " + log + "; echo 'codex-cli 0.163.0'; exit 0");
  // Codex's sign-in query never answers; the expected report still says Ready with
  // loginUnconfirmed set to true.
  codex.on("login status", "exec sleep 1000");
  Installed installed({&claude, &codex});
  EXPECT_EQ(run(cli_status(ProbeLimits{15s, 1s})),
            R"({"providers":[)"
            R"({"detail":null,"loginUnconfirmed":false,"provider":"claude","state":"Ready","version":"2.1.328"},)"
            R"({"detail":null,"loginUnconfirmed":true,"provider":"codex","state":"Ready","version":"0.163.0"}]})");
  std::ifstream in(shared / "order.log");
  Strings order;
  for (std::string line; std::getline(in, line);) order.push_back(line);
  // Only three lines are expected, because no other call of either fake writes to the log.
  EXPECT_EQ(order, (Strings{"claude-begin", "claude-end", "codex-begin"}));
}

}  // namespace
