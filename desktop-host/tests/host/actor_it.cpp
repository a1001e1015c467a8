// Session actors driven through the host as the page commands drive them, against the fake CLIs:
// envelope numbering, sends during a turn, interrupts, the Codex preamble, crash endings, lockdown
// trips, resume notices, closing during a turn and idle reaping.
#include <gtest/gtest.h>

#include "support.hpp"

namespace korvel::host::testing {
namespace {

// Every envelope of the session in order, numbered 1, 2, ... without gaps.
void expect_numbered(const std::vector<Envelope>& es, const boost::uuids::uuid& session) {
  for (std::size_t i = 0; i < es.size(); ++i) {
    EXPECT_EQ(es[i].seq, i + 1) << "envelope " << i;
    EXPECT_EQ(es[i].session_id, session);
  }
}

const std::string kClaudeStall = "turn\ninit\ntext working\nstall\n";
const std::string kCodexStall = "turn\nthread\nstarted\nmessage working\nstall\n";

TEST_F(HostTest, SequenceNumbersRunAcrossTurnsWithoutGaps) {
  make_host(config(), env());
  auto id = open_ok(Provider::Claude);
  std::vector<boost::uuids::uuid> turns;
  std::vector<Envelope> all;
  for (int i = 0; i < 3; ++i) {
    turns.push_back(send_ok(id, "hello " + std::to_string(i)));
    all = join(std::move(all), until_turn_done());
  }
  all = join(std::move(all), finish());
  expect_numbered(all, id);
  // Each turn's envelopes carry its own identifier, in turn order.
  std::size_t t = 0;
  for (const auto& e : all) {
    while (t < turns.size() && e.turn_id != turns[t]) ++t;
    ASSERT_LT(t, turns.size()) << "an envelope of an unknown or earlier turn";
  }
  EXPECT_EQ(all.front().turn_id, turns[0]);
  EXPECT_EQ(all.back().turn_id, turns[2]);
  // One Claude Code process served all three turns.
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(HostTest, SendDuringTurnIsRefusedAndTheTurnGoesOn) {
  make_host(config(), env(kClaudeStall));
  auto id = open_ok(Provider::Claude);
  auto turn = send_ok(id, "first");
  std::vector<Envelope> seen;
  // Wait until the turn is visibly running.
  while (auto e = next()) {
    seen.push_back(std::move(*e));
    if (kind(seen.back()) == "text") break;
  }
  auto refused = send(id, "second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HostErrorKind::TurnInProgress);
  EXPECT_EQ(refused.error().text(), "a turn is already in progress");
  interrupt(id);
  seen = join(std::move(seen), until_turn_done());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(turn_done(seen.back())->error, std::optional<std::string>("interrupted"));
  for (const auto& e : seen) EXPECT_EQ(e.turn_id, turn);
  // Only the first message reached the CLI.
  auto inputs = logged("input");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_NE(inputs[0].find("first"), std::string::npos);
  EXPECT_NE(inputs[1].find("\"req_int_0\""), std::string::npos);
}

// Commands won over a pending read of the CLI's output, again and again, while the CLI floods:
// the abandoned reads lose no line and reorder nothing.
TEST_F(HostTest, CommandsDuringAFloodLoseNoEvent) {
  constexpr int kLines = 3000;
  make_host(config(), env("turn\ninit\nflood " + std::to_string(kLines) + "\nstall\n"));
  auto id = open_ok(Provider::Claude);
  send_ok(id, "go");
  for (int i = 0; i < 30; ++i) {
    auto refused = send(id, "again");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HostErrorKind::TurnInProgress);
  }
  std::vector<std::string> texts;
  std::vector<Envelope> all;
  while (texts.size() < static_cast<std::size_t>(kLines)) {
    auto e = next();
    ASSERT_TRUE(e);
    if (auto* b = std::get_if<HostEvent::Bridge>(&e->event.value))
      if (auto* t = std::get_if<event::Text>(&b->event)) texts.push_back(t->text);
    all.push_back(std::move(*e));
  }
  interrupt(id);
  all = join(std::move(all), until_turn_done());
  EXPECT_EQ(turn_done(all.back())->error, std::optional<std::string>("interrupted"));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(texts[i].rfind("f" + std::to_string(i), 0), 0u) << texts[i];
  expect_numbered(all, id);
}

TEST_F(HostTest, InterruptWhileIdleChangesNothing) {
  make_host(config(), env());
  auto id = open_ok(Provider::Claude);
  interrupt(id);
  send_ok(id, "one");
  auto first = until_turn_done();
  interrupt(id);
  interrupt(id);
  send_ok(id, "two");
  auto second = until_turn_done();
  EXPECT_EQ(turn_done(first.back())->error, std::nullopt);
  EXPECT_EQ(turn_done(second.back())->error, std::nullopt);
  // No interrupt request was ever written: the CLI saw the two messages only.
  for (const auto& line : logged("input")) EXPECT_EQ(line.find("control_request"), std::string::npos) << line;
  EXPECT_EQ(logged("input").size(), 2u);
}

// Interrupt request identifiers count over the whole session, not per turn.
TEST_F(HostTest, ClaudeInterruptIdentifiersCountAcrossTurns) {
  make_host(config(), env(kClaudeStall));
  auto id = open_ok(Provider::Claude);
  std::vector<Envelope> all;
  for (int i = 0; i < 2; ++i) {
    send_ok(id, "turn " + std::to_string(i));
    interrupt(id);
    auto turn = until_turn_done();
    EXPECT_EQ(turn_done(turn.back())->error, std::optional<std::string>("interrupted"));
    all = join(std::move(all), std::move(turn));
  }
  all = join(std::move(all), finish());
  std::vector<std::string> requests;
  for (const auto& line : logged("input"))
    if (line.find("control_request") != std::string::npos) requests.push_back(line);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\"request_id\":\"req_int_0\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("\"request_id\":\"req_int_1\""), std::string::npos) << requests[1];
  // Each interrupted turn also closes with its turn error.
  int errors = 0;
  for (const auto& e : all) errors += kind(e) == "turn_error:interrupted";
  EXPECT_EQ(errors, 2);
  expect_numbered(all, id);
}

TEST_F(HostTest, CodexInterruptEndsTheTurnAsInterrupted) {
  make_host(config(), env({}, kCodexStall));
  auto id = open_ok(Provider::Codex);
  send_ok(id, "go");
  std::vector<Envelope> seen;
  while (auto e = next()) {
    seen.push_back(std::move(*e));
    if (kind(seen.back()) == "text") break;
  }
  interrupt(id);
  seen = join(std::move(seen), until_turn_done());
  EXPECT_EQ(turn_done(seen.back())->error, std::optional<std::string>("interrupted"));
  auto rest = finish();
  // The closing envelopes: the thread was never completed, so no resume notice, then the turn error.
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(kind(rest.front()), "turn_error:interrupted");
  EXPECT_EQ(rest.size(), 1u);
  expect_numbered(join(std::move(seen), std::move(rest)), id);
}

TEST_F(HostTest, CodexPreambleOnlyOnTheFirstDeliveredTurn) {
  make_host(config(), env());
  auto id = open_ok(Provider::Codex, "SYSTEM RULES");
  send_ok(id, "one");
  until_turn_done();
  send_ok(id, "two");
  until_turn_done();
  auto prompts = logged("prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].rfind("SYSTEM RULES\n\n", 0), 0u) << prompts[0];
  EXPECT_EQ(prompts[1].find("SYSTEM RULES"), std::string::npos) << prompts[1];
}

TEST_F(HostTest, ClaudeNeverGetsThePreamble) {
  make_host(config(), env());
  auto id = open_ok(Provider::Claude, "SYSTEM RULES");
  send_ok(id, "one");
  until_turn_done();
  auto inputs = logged("input");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].find("SYSTEM RULES"), std::string::npos);
}

// A first delivery that fails (the CLI cannot be started) keeps the preamble for the next one.
TEST_F(HostTest, CodexPreambleSurvivesAFailedFirstDelivery) {
  make_host(config(), env());
  const fs::path program = dir_ / "codex-later";
  auto opened = open(Provider::Codex, tools(), "SYSTEM RULES", std::nullopt, program.string());
  ASSERT_TRUE(opened);
  auto failed = send(*opened, "one");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HostErrorKind::Session);
  EXPECT_EQ(failed.error().text().rfind("failed to start the CLI: ", 0), 0u) << failed.error().text();
  fs::create_symlink(fake_for(Provider::Codex), program);
  send_ok(*opened, "two");
  until_turn_done();
  auto prompts = logged("prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].rfind("SYSTEM RULES\n\n", 0), 0u) << prompts[0];
  EXPECT_NE(prompts[0].find("two"), std::string::npos);
}

// The bridge classifies the standard-error tail when the output ends, and the tail's reader may lag
// behind: the scripts pause after writing to standard error, as the bridge's own tests do.
struct CrashCase {
  const char* name;
  Provider provider;
  std::string script;
  std::string code;
};

TEST_F(HostTest, CrashEndingsCloseWithTheirTurnError) {
  const CrashCase cases[] = {
      {"claude dies", Provider::Claude, "turn\ninit\ntext partial\nexit 1\n", "cli_crashed"},
      {"claude segfault", Provider::Claude, "turn\ninit\ncrash\n", "cli_crashed"},
      {"claude auth", Provider::Claude, "turn\ninit\nstderr Invalid API key\nexit 1\n", "cli_auth_error"},
      {"claude rate", Provider::Claude, "turn\ninit\nstderr Error: rate limit reached\nexit 1\n", "cli_rate_limited"},
      {"codex dies", Provider::Codex, "turn\nthread\nstarted\nexit 2\n", "cli_crashed"},
      {"codex auth", Provider::Codex, "turn\nthread\nstderr unexpected status 401 Unauthorized\nexit 1\n",
       "cli_auth_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_host(config(),
              c.provider == Provider::Claude ? env(c.script) : env({}, c.script));
    auto id = open_ok(c.provider);
    send_ok(id, "go");
    auto turn = until_turn_done();
    ASSERT_FALSE(turn.empty());
    EXPECT_EQ(turn_done(turn.back())->error, std::optional<std::string>(c.code));
    auto rest = finish();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(kind(rest.back()), "turn_error:" + c.code) << ::testing::PrintToString(kinds(rest));
    expect_nothing_left();
  }
}

// A policy trip on the init report: the trip's turn-done, then violation, resume notice and turn
// error, in that order; nothing the CLI wrote after the init report.
TEST_F(HostTest, LockdownTripOnInitClosesInOrderAndNothingFollows) {
  make_host(config(), env("turn\ninit tools=Bash,mcp__korvel__echo\ntext leaked\nresult\n"));
  auto id = open_ok(Provider::Claude);
  auto turn = send_ok(id, "go");
  auto all = until_turn_done();
  all = join(std::move(all), finish());
  auto names = kinds(all);
  ASSERT_GE(names.size(), 4u) << ::testing::PrintToString(names);
  const std::vector<std::string> tail(names.end() - 4, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"turn_done", "violation:init_tool_surface", "resumable",
                                            "turn_error:lockdown_failed"}))
      << ::testing::PrintToString(names);
  for (const auto& n : names) EXPECT_NE(n, "text") << "output after the init report reached the page";
  EXPECT_EQ(turn_done(all[all.size() - 4])->error, std::optional<std::string>("lockdown_failed"));
  for (const auto& e : all) EXPECT_EQ(e.turn_id, turn);
  expect_numbered(all, id);
}

// The same resume identifier over two turns is announced once, at the end of the first.
TEST_F(HostTest, UnchangedResumeIdentifierIsAnnouncedOnce) {
  make_host(config(), env());
  const std::string resume = "0b9e1a2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  auto id = open_ok(Provider::Claude, "x", resume);
  send_ok(id, "one");
  auto first = until_turn_done();
  send_ok(id, "two");
  auto all = join(std::move(first), until_turn_done());
  all = join(std::move(all), finish());
  std::vector<std::string> announced;
  for (const auto& e : all)
    if (auto* r = std::get_if<HostEvent::Resumable>(&e.event.value)) announced.push_back(r->resume_id);
  EXPECT_EQ(announced, std::vector<std::string>{resume});
  // The announcement closes the first turn, right after its turn-done envelope.
  auto names = kinds(all);
  auto done = std::find(names.begin(), names.end(), "turn_done");
  ASSERT_NE(done, names.end());
  EXPECT_EQ(*(done + 1), "resumable");
  ASSERT_FALSE(starts().empty());
  const auto argv = starts().front();
  auto at = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), resume);
}

TEST_F(HostTest, CloseDuringTurnEndsWithoutTurnDone) {
  make_host(config(), env(kClaudeStall));
  auto id = open_ok(Provider::Claude);
  send_ok(id, "go");
  std::vector<Envelope> seen;
  while (auto e = next()) {
    seen.push_back(std::move(*e));
    if (kind(seen.back()) == "text") break;
  }
  close(id);
  auto rest = finish();
  for (const auto& e : join(std::move(seen), std::move(rest))) EXPECT_FALSE(turn_done(e)) << kind(e);
  // TearDown checks that the CLI, the directories and the secret file are gone.
}

// A closed channel (every handle dropped) shuts the session down like a Close.
TEST_F(HostTest, DroppedHandleShutsTheSessionDown) {
  make_host(config(), env(kClaudeStall));
  auto id = open_ok(Provider::Claude);
  send_ok(id, "go");
  host_->sessions().erase(id);
  // No Close was sent: the actor finds its channel closed and tears the session down by itself.
  EXPECT_TRUE(eventually([&] { return entries(base_ / "claude" / "run").empty(); }));
  EXPECT_TRUE(eventually([&] { return entries(base_ / "claude" / "work").empty(); }));
  for (pid_t pid : fake_pids()) EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(HostTest, IdleClaudeProcessIsReapedAndTheNextTurnResumes) {
  make_host(config(60ms), env());
  auto id = open_ok(Provider::Claude);
  send_ok(id, "one");
  auto first = until_turn_done();
  ASSERT_EQ(fake_pids().size(), 1u);
  const pid_t pid = *fake_pids().begin();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "the idle CLI was not stopped";
  send_ok(id, "two");
  until_turn_done();
  auto argvs = starts();
  ASSERT_EQ(argvs.size(), 2u);
  // The conversation of the first process, as its session event reported it.
  std::string conversation;
  for (const auto& e : first)
    if (auto* b = std::get_if<HostEvent::Bridge>(&e.event.value))
      if (auto* s = std::get_if<event::Session>(&b->event)) conversation = s->id;
  ASSERT_FALSE(conversation.empty());
  auto at = std::find(argvs[1].begin(), argvs[1].end(), "--resume");
  ASSERT_NE(at, argvs[1].end());
  EXPECT_EQ(*(at + 1), conversation);
  EXPECT_EQ(std::find(argvs[0].begin(), argvs[0].end(), "--resume"), argvs[0].end());
}

// With a long idle time-out the process lives on between turns.
TEST_F(HostTest, BusyOrRecentSessionIsNotReaped) {
  make_host(config(600s), env());
  auto id = open_ok(Provider::Claude);
  send_ok(id, "one");
  until_turn_done();
  send_ok(id, "two");
  until_turn_done();
  EXPECT_EQ(starts().size(), 1u);
}

}  // namespace
}  // namespace korvel::host::testing
