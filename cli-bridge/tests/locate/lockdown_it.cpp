// The version, help and feature probes against fake CLIs printing the recorded real texts.
#include <gtest/gtest.h>

#include "lockdown/lockdown.hpp"
#include "testing/script_cli.hpp"

namespace {

using namespace std::chrono_literals;
using korvel::runtime::EnvList;
using korvel::lockdown::GateOutcome;
using korvel::lockdown::probe;
using korvel::lockdown::static_gate;
using korvel::locate::version::Version;
using korvel::provider::Provider;
using korvel::testing::FakeCli;
using korvel::testing::run;
using korvel::testing::sample;
using Kind = GateOutcome::Kind;
using Strings = std::vector<std::string>;

// Runs lockdown::probe with the given arguments, extra environment pairs and limit, yielding the
// combined output or nullopt.
std::optional<std::string> run_probe(const FakeCli& f, Strings args, std::chrono::milliseconds limit = 15s,
                                     EnvList extra = {}) {
  return run(probe(f.program(), std::move(args), std::move(extra), limit));
}

// Stdout comes first, then exactly one line feed, then stderr, with each stream's own newlines
// kept; so "line\n" with an empty stderr gives "line\n\n".
TEST(LockdownProbe, JoinsStdoutAndStderrWithOneLineFeed) {
  FakeCli f("claude");
  f.on("a", "printf out; printf err >&2; exit 0");
  f.on("b", "printf 'line\\n'; exit 0");
  f.on("c", "printf '\\377ok\\n' >&2; exit 0");
  EXPECT_EQ(run_probe(f, {"a"}), "out\nerr");
  EXPECT_EQ(run_probe(f, {"b"}), "line\n\n");
  EXPECT_EQ(run_probe(f, {"c"}), "\n\xEF\xBF\xBDok\n");  // invalid UTF-8 becomes U+FFFD
}

// A non-zero exit, death by a signal, or a program that cannot run (missing, or a directory) each
// give nullopt, even when a version was printed before the failure.
TEST(LockdownProbe, FailuresGiveNone) {
  FakeCli f("codex");
  f.on("exit1", "echo 0.200.0; exit 1");
  f.on("signal", "echo 0.200.0; kill -9 $$");
  f.on("term", "kill -TERM $$");
  EXPECT_EQ(run_probe(f, {"exit1"}), std::nullopt);
  EXPECT_EQ(run_probe(f, {"signal"}), std::nullopt);
  EXPECT_EQ(run_probe(f, {"term"}), std::nullopt);
  EXPECT_EQ(run_probe(f, {"unknown"}), std::nullopt);  // the fake exits 64
  EXPECT_EQ(run(probe(f.file("missing"), {"--version"}, {}, 15s)), std::nullopt);
  EXPECT_EQ(run(probe(f.file("."), {"--version"}, {}, 15s)), std::nullopt);  // a directory
}

// The fake execs sleep, so the recorded pid is the sleeping process itself; after the 300 ms limit
// that process must no longer be running.
TEST(LockdownProbe, TimeOutKillsTheChild) {
  FakeCli f("codex");
  f.on("--version", "echo $$ > " + korvel::testing::shell_quote(f.file("pid").string()) + "; exec sleep 1000");
  EXPECT_EQ(run_probe(f, {"--version"}, 300ms), std::nullopt);
  pid_t pid = korvel::testing::read_pid(f.file("pid"));
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(korvel::testing::is_running(pid));
}

TEST(LockdownProbe, ReadsMegabytesToTheEnd) {
  FakeCli f("codex");
  f.on("big", "head -c 3000000 /dev/zero | tr '\\0' 'x'; echo; echo 0.170.0 >&2; exit 0");
  auto text = run_probe(f, {"big"});
  ASSERT_TRUE(text);
  // The expected size is 3,000,000 'x' bytes, the echo's line feed, the joining line feed and the
  // 8 bytes of "0.170.0\n", so no part of the large stdout may be dropped.
  EXPECT_EQ(text->size(), 3000000u + 1 + 1 + 8);
  EXPECT_TRUE(text->ends_with("\n\n0.170.0\n"));
}

// Both variables are set in this process, yet the child sees neither; only the EXTRA=1 pair passed
// to probe reaches it.
TEST(LockdownProbe, ExtraPairsSetAfterTheScrub) {
  korvel::testing::ScopedEnv korvel_var("KORVEL_PROBE_TEST", "secret"), key("OPENAI_API_KEY", "sk-test");
  FakeCli f("codex");
  f.on("env", "echo \"k=${KORVEL_PROBE_TEST-unset} o=${OPENAI_API_KEY-unset} x=${EXTRA-unset}\"; exit 0");
  EXPECT_EQ(run_probe(f, {"env"}, 15s, {{"EXTRA", "1"}}), "k=unset o=unset x=1\n\n");
}

// One gate row: the provider, the edit applied to the recorded fake, and the expected outcome as
// kind, version and violations.
struct GateCase {
  const char* name;
  Provider provider;
  std::function<void(FakeCli&)> edit;  // changes to the recorded behaviour
  GateOutcome want;
};

// Removes every occurrence of what, searching again from the start after each erase.
std::string without(std::string text, const std::string& what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what)) text.erase(at, what.size());
  return text;
}

// The recorded feature list with one line's name moved to the second word.
std::string features_with_hooks_second() {
  std::string list = sample("codex/features-list.stdout");
  // at points to the line feed before "hooks "; the result keeps everything through that line
  // feed, then puts "x" in place of the five bytes "hooks".
  auto at = list.find("\nhooks ");
  return list.substr(0, at + 1) + "x" + list.substr(at + 1 + 5);
}

// Per the rows, a version probe exiting 1 is ProbeFailed even with a good text, and a version
// printed on stderr alone still parses. Violations come in the gate's own order, not the order of
// removal. A failing feature list after help already lacks an option gives ProbeFailed rather than
// violations. The version comes only from the version probe.
TEST(StaticGate, Table) {
  const GateCase cases[] = {
      {"claude as recorded", Provider::Claude, [](FakeCli&) {}, {Kind::Passed, {2, 1, 328}, {}}},
      {"codex as recorded", Provider::Codex, [](FakeCli&) {}, {Kind::Passed, {0, 169, 0}, {}}},
      {"version exits 1 with a good text", Provider::Claude,
       [](FakeCli& f) { f.prints_sample("--version", "claude/version.stdout", 1); }, {Kind::ProbeFailed, {}, {}}},
      {"version on stderr only", Provider::Codex,
       [](FakeCli& f) { f.prints("--version", "", 0, "codex-cli 0.163.0\n"); }, {Kind::Passed, {0, 163, 0}, {}}},
      {"too old", Provider::Claude, [](FakeCli& f) { f.prints("--version", "2.1.0 (Claude Code)\n"); },
       {Kind::TooOld, {2, 1, 0}, {}}},
      {"unparsable", Provider::Codex, [](FakeCli& f) { f.prints("--version", "codex-cli dev\n"); },
       {Kind::Unparsable, {}, {}}},
      {"claude help lacks two", Provider::Claude,
       [](FakeCli& f) {
         f.prints("--help", without(without(sample("claude/help.stdout"), "--allowedTools"), "--permission-prompts"));
       },
       {Kind::Violations, {}, {"--permission-prompts", "--allowedTools"}}},
      {"claude help fails", Provider::Claude, [](FakeCli& f) { f.on("--help", "exit 2"); },
       {Kind::ProbeFailed, {}, {}}},
      {"codex hooks only as a second word", Provider::Codex,
       [](FakeCli& f) { f.prints("features list", features_with_hooks_second()); },
       {Kind::Violations, {}, {"feature:hooks"}}},
      {"codex help and features lacking", Provider::Codex,
       [](FakeCli& f) {
         f.prints("exec --help", without(sample("codex/exec-help.stdout"), "--ignore-rules"));
         f.prints("features list", without(sample("codex/features-list.stdout"), "worktrees"));
       },
       {Kind::Violations, {}, {"--ignore-rules", "feature:worktrees"}}},
      {"codex features fail after help lacks", Provider::Codex,
       [](FakeCli& f) {
         f.prints("exec --help", without(sample("codex/exec-help.stdout"), "--sandbox"));
         f.on("features list", "exit 3");
       },
       {Kind::ProbeFailed, {}, {}}},
      {"codex features on stderr count", Provider::Codex,
       [](FakeCli& f) { f.prints("features list", "", 0, sample("codex/features-list.stdout")); },
       {Kind::Passed, {0, 169, 0}, {}}},
      {"version from the version probe only", Provider::Codex,
       [](FakeCli& f) { f.prints("exec --help", "9.9.9\n" + sample("codex/exec-help.stdout")); },
       {Kind::Passed, {0, 169, 0}, {}}},
  };
  for (const auto& c : cases) {
    // Each row starts from a fake that replays the recorded real outputs; c.edit then overrides
    // only the commands that row changes.
    FakeCli f = c.provider == Provider::Claude ? FakeCli::real_claude() : FakeCli::real_codex();
    c.edit(f);
    EXPECT_EQ(run(static_gate(c.provider, f.program(), {}, 15s)), c.want) << c.name;
  }
}

// calls() lists, in order, the argument strings the fake received. A too-old version stops right
// after --version, and a passing run makes only the help and feature probes, never a sign-in
// status call.
TEST(StaticGate, StopsAtTheFirstVerdictAndNeverAsksForSignIn) {
  FakeCli codex = FakeCli::real_codex();
  codex.prints("--version", "codex-cli 0.1.0\n");
  run(static_gate(Provider::Codex, codex.program(), {}, 15s));
  EXPECT_EQ(codex.calls(), Strings{"--version"});

  FakeCli passed = FakeCli::real_codex();
  run(static_gate(Provider::Codex, passed.program(), {}, 15s));
  EXPECT_EQ(passed.calls(), (Strings{"--version", "exec --help", "features list"}));

  FakeCli claude = FakeCli::real_claude();
  run(static_gate(Provider::Claude, claude.program(), {}, 15s));
  EXPECT_EQ(claude.calls(), (Strings{"--version", "--help"}));
}

// A help probe that outlives the 500 ms limit ends the gate as ProbeFailed.
TEST(StaticGate, HangingHelpIsAProbeFailure) {
  FakeCli f = FakeCli::real_claude();
  f.on("--help", "exec sleep 1000");
  EXPECT_EQ(run(static_gate(Provider::Claude, f.program(), {}, 500ms)).kind, Kind::ProbeFailed);
}

}  // namespace
