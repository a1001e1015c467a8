// The sign-in status probe against fake CLIs: exit codes, the output budget, time-outs and the
// kill of the whole process group.
#include <gtest/gtest.h>

#include "locate/auth.hpp"
#include "testing/script_cli.hpp"

namespace {

using namespace std::chrono_literals;
using korvel::locate::auth::AuthState;
using korvel::locate::auth::detect;
using korvel::provider::Provider;
using korvel::testing::FakeCli;
using korvel::testing::run;
using korvel::testing::sample;
using korvel::testing::shell_quote;

// The argument strings the fakes answer to; detect must pass exactly these for each provider.
const char* kClaudeArgs = "auth status --json";
const char* kCodexArgs = "login status";

// Runs detect on the fake program with no extra environment and the given time limit, collecting
// the result through testing::run.
AuthState detect_with(Provider p, const FakeCli& f, std::chrono::milliseconds limit = 10s) {
  return run(detect(p, f.program(), {}, limit));
}

// A status object of exactly `size` bytes whose "loggedIn" is true.
std::string padded_status(std::size_t size) {
  // The head is 24 bytes and the tail is 2, so for size 65,536 the padding is 65,510 'x' bytes.
  // Sizes below 26 would underflow the subtraction.
  std::string head = R"({"loggedIn":true,"pad":")", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Per the rows, the Claude provider needs exit 0 and a single JSON object on stdout alone. The
// Codex provider goes by the exit code only, so any output with exit 0 means LoggedIn. Death by a
// signal gives Unknown for both. The "\\377" row prints the byte 0xFF inside another member, which
// does not spoil a true "loggedIn".
TEST(SignInProbe, ExitCodesAndOutput) {
  struct Case {
    const char* name;
    Provider provider;
    std::string snippet;
    AuthState want;
  };
  // The quoted signed-in object is reused by several snippets; printf '%s' prints it without a
  // trailing newline.
  const std::string signed_in = shell_quote(FakeCli::signed_in_status());
  const Case cases[] = {
      {"claude signed in", Provider::Claude, "printf '%s' " + signed_in + "; exit 0", AuthState::LoggedIn},
      {"claude signed out (recorded)", Provider::Claude,
       "printf '%s' " + shell_quote(sample("claude/auth-status-signed-out.stdout")) + "; exit 1",
       AuthState::LoggedOut},
      {"claude exit 1 says true", Provider::Claude, "printf '%s' " + signed_in + "; exit 1", AuthState::LoggedOut},
      {"claude trailing text", Provider::Claude, "printf '%s' " + signed_in + "; echo more; exit 0",
       AuthState::Unknown},
      {"claude status on stderr only", Provider::Claude, "printf '%s' " + signed_in + " >&2; exit 0",
       AuthState::Unknown},
      {"claude invalid UTF-8 elsewhere", Provider::Claude, "printf '{\"loggedIn\":true,\"n\":\"\\377\"}'; exit 0",
       AuthState::LoggedIn},
      {"claude killed by a signal", Provider::Claude, "printf '%s' " + signed_in + "; kill -9 $$",
       AuthState::Unknown},
      {"codex exit 0 prints anything", Provider::Codex, "echo garbage; exit 0", AuthState::LoggedIn},
      {"codex signed out (recorded)", Provider::Codex,
       "printf '%s' " + shell_quote(sample("codex/login-status-signed-out.stderr")) + " >&2; exit 1",
       AuthState::LoggedOut},
      {"codex exit 2", Provider::Codex, "exit 2", AuthState::LoggedOut},
      {"codex killed", Provider::Codex, "kill -TERM $$", AuthState::Unknown},
      {"codex megabytes, exit 0", Provider::Codex, "head -c 5000000 /dev/zero; head -c 5000000 /dev/zero >&2; exit 0",
       AuthState::LoggedIn},
  };
  // Each row gets a fresh fake named after its provider, answering only the argument string that
  // provider's probe uses.
  for (const auto& c : cases) {
    FakeCli f(c.provider == Provider::Claude ? "claude" : "codex");
    f.on(c.provider == Provider::Claude ? kClaudeArgs : kCodexArgs, c.snippet);
    EXPECT_EQ(detect_with(c.provider, f), c.want) << c.name;
  }
}

// Exactly 65,536 bytes of stdout are still read whole; one byte more makes the result Unknown even
// though the object itself is valid.
TEST(SignInProbe, ClaudeBudgetOf65536Bytes) {
  struct Case {
    std::size_t size;
    AuthState want;
  };
  for (const auto& c : {Case{65'536, AuthState::LoggedIn}, Case{65'537, AuthState::Unknown},
                        Case{70 * 1024, AuthState::Unknown}}) {
    FakeCli f("claude");
    f.prints(kClaudeArgs, padded_status(c.size));
    EXPECT_EQ(detect_with(Provider::Claude, f), c.want) << c.size;
  }
}

// A missing file and a script without the execute bit both fail to start, which gives Unknown
// rather than LoggedOut.
TEST(SignInProbe, CannotStartIsUnknown) {
  FakeCli f("claude");
  EXPECT_EQ(run(detect(Provider::Claude, f.file("missing"), {}, 10s)), AuthState::Unknown);
  korvel::testing::write_file(f.file("plain"), "#!/bin/sh\nexit 0\n", std::filesystem::perms(0644));
  EXPECT_EQ(run(detect(Provider::Claude, f.file("plain"), {}, 10s)), AuthState::Unknown);  // no execute bit
}

// The rows cover a child that never exits, a child that exits while a background grandchild still
// holds the output open, and a grandchild with its output redirected behind a hanging child. In
// each row the 1500 ms limit must end in Unknown, with both processes gone.
TEST(SignInProbe, HangingProbeIsKilledWithItsWholeGroup) {
  struct Case {
    const char* name;
    std::string snippet;  // writes the pids to kill-check into the files "pid" and "grandchild"
  };
  FakeCli f("codex");
  const std::string pid = shell_quote(f.file("pid").string()), grand = shell_quote(f.file("grandchild").string());
  const Case cases[] = {
      {"never exits", "echo $$ > " + pid + "; sleep 1000 & echo $! > " + grand + "; wait"},
      {"exits, grandchild keeps the output open", "echo $$ > " + pid + "; sleep 1000 & echo $! > " + grand + "; exit 0"},
      {"grandchild with its stdout elsewhere, child hangs",
       "echo $$ > " + pid + "; sleep 1000 > /dev/null 2>&1 & echo $! > " + grand + "; exec sleep 1000"},
  };
  for (const auto& c : cases) {
    // Pid files left by the previous row are removed so that read_pid cannot report stale pids.
    std::filesystem::remove(f.file("pid"));
    std::filesystem::remove(f.file("grandchild"));
    f.on(kCodexArgs, c.snippet);
    EXPECT_EQ(detect_with(Provider::Codex, f, 1500ms), AuthState::Unknown) << c.name;
    pid_t child = korvel::testing::read_pid(f.file("pid")), grandchild = korvel::testing::read_pid(f.file("grandchild"));
    ASSERT_GT(child, 0) << c.name;
    ASSERT_GT(grandchild, 0) << c.name;
    EXPECT_FALSE(korvel::testing::is_running(child)) << c.name;  // killed and reaped by us
    // The grandchild is not a child of this test process, so its exit is awaited with gone_soon
    // instead of being checked at once.
    bool gone = korvel::testing::gone_soon(grandchild);
    EXPECT_TRUE(gone) << c.name;
    if (!gone) ::kill(grandchild, SIGKILL);  // leave nothing behind, even when the check failed
  }
}

}  // namespace
