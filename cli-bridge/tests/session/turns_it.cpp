// Whole turns through Session against the fake CLIs: the recorded samples, turn state, restarts with
// the resume identifier, broken pipes, interrupts, the Codex resume thread, crash classes, lockdown
// trips and idle reaping.
#include <gtest/gtest.h>

#include "support.hpp"

namespace korvel::session::testing {
namespace {

using event::Init;
using event::Other;
using event::Text;
using event::ToolResult;
using event::ToolUse;
using event::TurnDone;
using event::Usage;
using provider::Provider;

// A zero idle time-out, so that a process left idle after a turn already counts as expired when
// reap_idle is asked.
constexpr std::chrono::milliseconds kNoIdle{0};

// The fake first starts a turn, then plays back the recorded lines of the file found under the
// samples directory.
std::string sample_script(const std::string& rel) { return "turn\nsample " + sample_path(rel) + "\n"; }

// ---- recorded samples, end to end ----

TEST_F(SessionTest, ClaudeSampleTurnWithMcpTool) {
  std::vector<BridgeEvent> events;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, sample_script("claude/turn-with-mcp-tool.jsonl"));
    auto sent = co_await s.send_turn("hello");
    EXPECT_TRUE(sent);
    events = co_await collect_turn(s);
  });
  // ASSERT, not EXPECT, so the fixed indexes read below can never pass the end of a shorter
  // sequence: index 2 is the ToolUse, 3 its result, 5 the usage and 6 the turn-done.
  ASSERT_EQ(tags(events), (std::vector<std::size_t>{tag<event::Session>(), tag<Init>(), tag<ToolUse>(),
                                                    tag<ToolResult>(), tag<Text>(), tag<Usage>(), tag<TurnDone>()}));
  EXPECT_EQ(std::get<ToolUse>(events[2]), (ToolUse{"toolu_fake_2", "korvel", "echo", R"({"text":"ping"})"}));
  EXPECT_EQ(std::get<ToolResult>(events[3]), (ToolResult{"toolu_fake_2", "echo: ping", false}));
  EXPECT_EQ(std::get<Usage>(events[5]), (Usage{24, 6, 4, 14, 0}));
  EXPECT_EQ(turn_error(events[6]), std::nullopt);
  // The prompt reached Claude Code as a single user message on its standard input, and nothing
  // else was written during the turn.
  EXPECT_EQ(logged("input"), (std::vector<std::string>{R"({"type":"user","message":{"role":"user","content":"hello"}})"}));
}

TEST_F(SessionTest, CodexSampleTurnWithMcpTool) {
  std::vector<BridgeEvent> events;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Codex, sample_script("codex/exec-with-mcp-tool.jsonl"));
    EXPECT_TRUE(co_await s.send_turn("first line\nsecond line"));
    events = co_await collect_turn(s);
  });
  // Codex has no Init event; its second event is an Other, while the rest of the sequence has the
  // same shape as in the Claude Code sample.
  ASSERT_EQ(tags(events), (std::vector<std::size_t>{tag<event::Session>(), tag<Other>(), tag<ToolUse>(),
                                                    tag<ToolResult>(), tag<Text>(), tag<Usage>(), tag<TurnDone>()}));
  EXPECT_EQ(std::get<ToolUse>(events[2]), (ToolUse{"item_1", "korvel", "echo", R"({"text":"ping"})"}));
  EXPECT_EQ(std::get<Usage>(events[5]), (Usage{42, 10, 0, 18, 4}));
  EXPECT_EQ(turn_error(events[6]), std::nullopt);
  // The prompt reached Codex on its standard input, which was then closed.
  EXPECT_EQ(logged("prompt"), (std::vector<std::string>{"first line\nsecond line\n"}));
}

// The recorded authentication failures: Codex's text names "status 401", Claude Code's says
// "Failed to authenticate"; both reach the page as the authentication class.
TEST_F(SessionTest, RecordedAuthFailures) {
  std::optional<std::string> claude, codex;
  // Both sessions run one after the other in the same coroutine, each with its own fake and its
  // own recorded failure.
  run([&]() -> Awaitable<void> {
    Session a = make(Provider::Claude, sample_script("claude/turn-auth-failure.jsonl"));
    EXPECT_TRUE(co_await a.send_turn("x"));
    claude = turn_error((co_await collect_turn(a)).back());
    Session b = make(Provider::Codex, sample_script("codex/exec-auth-failure.jsonl"));
    EXPECT_TRUE(co_await b.send_turn("x"));
    codex = turn_error((co_await collect_turn(b)).back());
  });
  EXPECT_EQ(claude, "cli_auth_error");
  EXPECT_EQ(codex, "cli_auth_error");
}

// ---- turn state ----

TEST_F(SessionTest, SendWhileBusyFailsAndChangesNothing) {
  std::string error_text;
  std::vector<BridgeEvent> events;
  bool busy_after = false;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, "turn\ninit\nsleep 200\ntext done\nresult\n");
    EXPECT_TRUE(co_await s.send_turn("one"));
    // Asked while the first turn is still running, so this send must be refused.
    auto again = co_await s.send_turn("two");
    EXPECT_FALSE(again);
    if (!again) error_text = again.error().text();
    // Read after the refusal: the first turn must still count as running.
    busy_after = s.busy();
    events = co_await collect_turn(s);
  });
  EXPECT_EQ(error_text, "a turn is already in progress");
  EXPECT_TRUE(busy_after);
  // Counted from the end: the Text is third from last, with the turn's last two events after it.
  EXPECT_EQ(std::get<Text>(events[events.size() - 3]).text, "done");
  EXPECT_EQ(turn_error(events.back()), std::nullopt);
  EXPECT_EQ(logged("input").size(), 1u);  // the refused turn wrote nothing
}

TEST_F(SessionTest, NextEventWhileIdleIsNone) {
  bool none_before = false, none_after = false;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, "");
    // next_event on a session that has never had a turn gives an empty optional at once, without
    // waiting.
    none_before = !(co_await s.next_event());
    EXPECT_TRUE(co_await s.send_turn("x"));
    // Even an empty script lets collect_turn return, so the check after it sees the session idle
    // again.
    co_await collect_turn(s);
    none_after = !(co_await s.next_event());
  });
  EXPECT_TRUE(none_before);
  EXPECT_TRUE(none_after);
  EXPECT_EQ(starts().size(), 1u);  // no process before the first turn
}

TEST_F(SessionTest, StartFailuresLeaveTheSessionIdle) {
  std::string spawn_text, launch_text;
  bool idle = false;
  run([&]() -> Awaitable<void> {
    auto missing = spec("fake_claude");
    // A program path inside the fresh temporary directory, which cannot exist, so starting the
    // process fails.
    missing.program = dir_ / "no-such-cli";
    Session a(Provider::Claude, missing, std::chrono::seconds(600), {});
    auto r = co_await a.send_turn("x");
    if (!r) spawn_text = r.error().text();
    // A failed start leaves the session with no turn: not busy, and next_event has nothing to
    // give.
    idle = !a.busy() && !(co_await a.next_event());

    auto bad_model = spec("fake_codex");
    // A model name that begins with a dash is refused while the arguments are built, before any
    // process is started.
    bad_model.model = "--yolo";
    Session b(Provider::Codex, bad_model, std::chrono::seconds(600), {});
    auto r2 = co_await b.send_turn("x");
    if (!r2) launch_text = r2.error().text();
  });
  // The text must start with the fixed prefix and carry some detail after it; the two checks
  // together prove both.
  EXPECT_EQ(spawn_text.rfind("failed to start the CLI: ", 0), 0u) << spawn_text;
  EXPECT_GT(spawn_text.size(), std::string("failed to start the CLI: ").size());
  EXPECT_TRUE(idle);
  EXPECT_EQ(launch_text, "launch arguments could not be built: invalid model name");
}

// ---- Claude Code process lifetime ----

TEST_F(SessionTest, ClaudeRestartsAnEndedProcessWithTheLastConversation) {
  std::string first_id;
  std::vector<BridgeEvent> second;
  run([&]() -> Awaitable<void> {
    // Each process answers one turn and then exits.
    Session s = make(Provider::Claude, "turn\ninit\necho\nresult\nexit 0\n");
    EXPECT_TRUE(co_await s.send_turn("one"));
    auto first = co_await collect_turn(s);
    // The first event of a turn is the Session event, and its identifier is the one the restart
    // must resume.
    first_id = std::get<event::Session>(first.front()).id;
    // Wait until the first process has really gone, so the next turn must start a new one.
    while (s.cli_running()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(co_await s.send_turn("two"));
    second = co_await collect_turn(s);
    // The second turn's process reports no new conversation identifier that replaces the first.
    EXPECT_EQ(s.resume_id(), first_id);
  });
  auto args = starts();
  ASSERT_EQ(args.size(), 2u);
  // The first start has no conversation to resume, so it carries no --resume at all.
  EXPECT_EQ(std::count(args[0].begin(), args[0].end(), "--resume"), 0);
  ASSERT_GE(args[1].size(), 2u);
  // The last two arguments of the restart are --resume and then the first turn's identifier.
  EXPECT_EQ(args[1][args[1].size() - 2], "--resume");
  EXPECT_EQ(args[1].back(), first_id);
  // Index 2 follows the Session and Init events; the fake's echo answers with the prompt text.
  EXPECT_EQ(std::get<Text>(second[2]).text, "two");
}

// A write that finds the process gone restarts it once and writes the same line again; a second
// failure is an I/O error. The lines are larger than a pipe holds, so a process that has closed its
// input before reading them always breaks the write.
TEST_F(SessionTest, ClaudeBrokenPipeRestartsOnceThenFails) {
  // Four mebibytes: 4 << 20 is 4,194,304 bytes.
  const std::string big(4 << 20, 'b');
  std::vector<BridgeEvent> second;
  std::string third_error;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude,
                     "process\nturn\ninit\ntext one\nresult\nclose-stdin\npause\n"
                     "process\nturn\ninit\ntext two\nresult\nclose-stdin\npause\n"
                     "process\nclose-stdin\npause\n");
    EXPECT_TRUE(co_await s.send_turn("one"));
    co_await collect_turn(s);
    // Expected to succeed: the broken write is retried once, in a new process.
    auto r = co_await s.send_turn(big);  // process 1 has closed its input: restart as process 2
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    second = co_await collect_turn(s);
    auto r3 = co_await s.send_turn(big);  // process 2 likewise; process 3 never reads
    if (!r3) third_error = r3.error().text();
    // The failed send leaves no turn behind.
    EXPECT_FALSE(s.busy());
  });
  EXPECT_EQ(std::get<Text>(second[2]).text, "two");
  EXPECT_EQ(third_error.rfind("CLI I/O failed: ", 0), 0u) << third_error;
  auto args = starts();
  ASSERT_EQ(args.size(), 3u);  // one restart per broken write, no third attempt
  // Starts at 1 because only the restarted processes have a conversation to resume; each names it
  // exactly once.
  for (std::size_t i = 1; i < args.size(); ++i) EXPECT_EQ(std::count(args[i].begin(), args[i].end(), "--resume"), 1);
}

TEST_F(SessionTest, ClaudeInterruptsAreNumberedPerSession) {
  std::vector<std::optional<std::string>> errors;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, "turn\ninit\ndelta working\nstall\n");
    for (int turn = 0; turn < 2; ++turn) {
      // Both turns follow the same steps: send, wait for visible work, interrupt, collect.
      EXPECT_TRUE(co_await s.send_turn("t" + std::to_string(turn)));
      // Interrupt once the CLI is visibly working on the turn.
      while (auto ev = co_await s.next_event())
        if (std::holds_alternative<Text>(*ev)) break;
      EXPECT_TRUE(co_await s.interrupt());
      // Only the last event matters: the turn-done closing the interrupted turn.
      errors.push_back(turn_error((co_await collect_turn(s)).back()));
    }
    EXPECT_TRUE(co_await s.interrupt());  // idle: writes nothing
    EXPECT_TRUE(co_await s.send_turn("t2"));
    co_await s.next_event();  // the fake has logged the line once it answers
  });
  EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{"interrupted", "interrupted"}));
  auto inputs = logged("input");
  // Five lines: the three prompts t0, t1 and t2 at 0, 2 and 4, and the two interrupt requests at 1
  // and 3; the idle interrupt added none.
  ASSERT_EQ(inputs.size(), 5u);
  // The request identifiers count up within the session: 0 for the first interrupt, 1 for the
  // second.
  EXPECT_EQ(inputs[1], R"({"type":"control_request","request_id":"req_int_0","request":{"subtype":"interrupt"}})");
  EXPECT_EQ(inputs[3], R"({"type":"control_request","request_id":"req_int_1","request":{"subtype":"interrupt"}})");
  // The fifth line is the prompt of the third turn, not a third interrupt request.
  EXPECT_EQ(inputs[4].find("control_request"), std::string::npos);
}

TEST_F(SessionTest, ClaudeRecordedInterruptedTurn) {
  std::vector<BridgeEvent> events;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, sample_script("claude/turn-interrupted.jsonl"));
    EXPECT_TRUE(co_await s.send_turn("x"));
    while (auto ev = co_await s.next_event()) {
      bool init = std::holds_alternative<Init>(*ev);
      events.push_back(std::move(*ev));
      // Interrupt right after the Init event, at the point where the recorded turn was
      // interrupted.
      if (init) break;
    }
    EXPECT_TRUE(co_await s.interrupt());
    for (auto& e : co_await collect_turn(s)) events.push_back(std::move(e));
  });
  EXPECT_EQ(turn_error(events.back()), "interrupted");
}

// ---- Codex turns ----

TEST_F(SessionTest, CodexInterruptComesAfterQueuedEvents) {
  std::vector<BridgeEvent> events;
  run([&]() -> Awaitable<void> {
    // One line with a completed MCP call and no start gives ToolUse and ToolResult together;
    // the text line after it is still unread when the interrupt kills the process.
    Session s = make(Provider::Codex,
                     "turn\nthread\nstarted\n"
                     R"(emit {"type":"item.completed","item":{"type":"mcp_tool_call","server":"korvel","tool":"t","arguments":{},"result":"ok","status":"completed"}})"
                     "\nmessage unread\nstall\n");
    EXPECT_TRUE(co_await s.send_turn("x"));
    while (auto ev = co_await s.next_event()) {
      bool tool = std::holds_alternative<ToolUse>(*ev);
      events.push_back(std::move(*ev));
      if (tool) break;
    }
    // Asked while the ToolResult is still queued and the text line has not yet been read.
    EXPECT_TRUE(co_await s.interrupt());
    for (auto& e : co_await collect_turn(s)) events.push_back(std::move(e));
  });
  // The queued ToolResult still comes before the turn-done; the unread message never becomes a
  // Text.
  ASSERT_EQ(tags(events), (std::vector<std::size_t>{tag<event::Session>(), tag<ToolUse>(), tag<ToolResult>(),
                                                    tag<TurnDone>()}));
  EXPECT_EQ(std::get<ToolResult>(events[2]).output, "ok");
  EXPECT_EQ(turn_error(events.back()), "interrupted");
}

TEST_F(SessionTest, CodexResumeThreadMovesOnlyOnSuccess) {
  const std::string t1 = "11111111-1111-4111-8111-111111111111";
  const std::string t2 = "22222222-2222-4222-8222-222222222222";
  const std::string t3 = "33333333-3333-4333-8333-333333333333";
  std::vector<std::optional<std::string>> resume;
  std::vector<std::optional<std::string>> errors;
  run([&]() -> Awaitable<void> {
    // Four sections: a success on t1, a failure on t2, a success that names no thread, and a
    // success on t3.
    Session s = make(Provider::Codex, "turn\nthread " + t1 + "\ncompleted\n" +  //
                                          "turn\nthread " + t2 + "\nfailed boom\n" +
                                          "turn\nthread\ncompleted\n" +  //
                                          "turn\nthread " + t3 + "\ncompleted\n");
    // Five turns against four sections; only the resume identifier after each turn and each turn's
    // error are checked.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(co_await s.send_turn("turn " + std::to_string(i)));
      errors.push_back(turn_error((co_await collect_turn(s)).back()));
      resume.push_back(s.resume_id());
    }
  });
  EXPECT_EQ(errors,
            (std::vector<std::optional<std::string>>{std::nullopt, "boom", std::nullopt, std::nullopt, std::nullopt}));
  // The identifier moves only on a completed turn that names a thread: t2 failed and the third
  // turn named none, so t1 holds until t3.
  EXPECT_EQ(resume, (std::vector<std::optional<std::string>>{t1, t1, t1, t3, t3}));
  auto args = starts();
  // One start per turn: here each turn runs in its own Codex process.
  ASSERT_EQ(args.size(), 5u);
  // The argument after the word "resume" in one start's arguments, or nullopt when that word is
  // missing or is the last one.
  auto resumed = [](const std::vector<std::string>& a) -> std::optional<std::string> {
    auto it = std::find(a.begin(), a.end(), "resume");
    if (it == a.end() || it + 1 == a.end()) return std::nullopt;
    return *(it + 1);
  };
  EXPECT_EQ(resumed(args[0]), std::nullopt);
  // Each start resumes the identifier held after the turn before it; for example, after the fourth
  // turn the session holds t3, which args[4] resumes.
  EXPECT_EQ(resumed(args[1]), t1);
  EXPECT_EQ(resumed(args[2]), t1);  // the failed turn on t2 did not move it
  EXPECT_EQ(resumed(args[3]), t1);
  EXPECT_EQ(resumed(args[4]), t3);
}

// ---- output that ends without a turn-done event ----

struct CrashCase {
  // Used as the instance's test name.
  const char* name;
  Provider provider;
  const char* script;
  // The error class the turn-done must carry.
  const char* expected;
};

class CrashTest : public SessionTest, public ::testing::WithParamInterface<CrashCase> {};

// The standard-error text is written just before the CLI dies; the class must see it.
const CrashCase kCrashCases[] = {
    {"ClaudeStatus401", Provider::Claude, "turn\ninit\nstderr API error: Status 401 from server\nexit 1\n",
     "cli_auth_error"},
    {"ClaudeRateLimitCapitals", Provider::Claude, "turn\nstderr RATE LIMIT reached\ncrash\n", "cli_rate_limited"},
    {"ClaudeOtherText", Provider::Claude, "turn\ninit\nstderr something odd\ncrash\n", "cli_crashed"},
    {"ClaudeNoText", Provider::Claude, "turn\ninit\nexit 0\n", "cli_crashed"},
    {"ClaudeOutputClosed", Provider::Claude, "turn\ninit\nclose-stdout\npause\n", "cli_crashed"},
    {"CodexStatus401", Provider::Codex, "turn\nthread\nstderr unexpected status 401 Unauthorized\nexit 1\n",
     "cli_auth_error"},
    {"CodexExitsAtOnce", Provider::Codex, "turn\nexit 1\n", "cli_crashed"},
};

TEST_P(CrashTest, EndedOutputGivesTheClassOfTheErrorTail) {
  const CrashCase& c = GetParam();
  std::optional<std::string> error;
  run([&]() -> Awaitable<void> {
    Session s = make(c.provider, c.script);
    EXPECT_TRUE(co_await s.send_turn("x"));
    error = turn_error((co_await collect_turn(s)).back());
    // An output that ends without a turn-done still ends the turn.
    EXPECT_FALSE(s.busy());
  });
  EXPECT_EQ(error, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashTest, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A CLI that writes its error reason to standard error last, after a short or a long text (more
// than a pipe holds), and dies at once: the end of its output must not overtake the error reader,
// turn after turn.
TEST_F(SessionTest, ErrorTailWrittenJustBeforeDeathIsClassified) {
  // Repeated because the race between the ended output and the error reader may go either way on
  // any single turn.
  constexpr int kTurns = 10;
  std::string long_text;
  // 450 lines of 158 bytes each (the "stderr " word, 150 letters that cycle through the alphabet,
  // a newline): 71,100 bytes before the reason.
  for (int i = 0; i < 450; ++i) long_text += "stderr " + std::string(150, 'a' + i % 26) + "\n";
  // Two rounds: the reason alone, then the reason after the long text.
  for (const std::string& before : {std::string(), long_text}) {
    const std::string tail = before + "stderr API error: Status 401 from server\nexit 1\n";
    std::vector<std::optional<std::string>> claude, codex;
    run([&]() -> Awaitable<void> {
      // Both providers get the same tail, after their own opening lines.
      Session a = make(Provider::Claude, "turn\ninit\n" + tail);
      Session b = make(Provider::Codex, "turn\nthread\n" + tail);
      for (int i = 0; i < kTurns; ++i) {
        EXPECT_TRUE(co_await a.send_turn("x"));
        claude.push_back(turn_error((co_await collect_turn(a)).back()));
        EXPECT_TRUE(co_await b.send_turn("x"));
        codex.push_back(turn_error((co_await collect_turn(b)).back()));
      }
    });
    // Every turn of both providers must have the authentication class.
    const std::vector<std::optional<std::string>> expected(kTurns, "cli_auth_error");
    EXPECT_EQ(claude, expected) << before.size() << " bytes before the reason";
    EXPECT_EQ(codex, expected) << before.size() << " bytes before the reason";
  }
}

// ---- CLI error texts of turn-done events ----

TEST_F(SessionTest, TurnErrorTextsAreClassified) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The first is classed as rate-limited despite its capitals; the second names both a 429 and
  // authentication and is classed as an authentication error; the third matches no class and comes
  // through unchanged.
  const Case cases[] = {
      {"Monthly QUOTA EXCEEDED", "cli_rate_limited"},
      {"Status 429 and not authenticated", "cli_auth_error"},
      {"Something Else Broke", "Something Else Broke"},
  };
  std::vector<std::optional<std::string>> claude, codex;
  run([&]() -> Awaitable<void> {
    std::string claude_script, codex_script;
    for (const auto& c : cases) {
      // Each case is its own turn section; Claude Code reports the text in an error result and
      // Codex in a failed turn.
      claude_script += std::string("turn\ninit\nresult error ") + c.text + "\n";
      codex_script += std::string("turn\nthread\nfailed ") + c.text + "\n";
    }
    Session a = make(Provider::Claude, claude_script);
    Session b = make(Provider::Codex, codex_script);
    // The turns alternate between the two sessions, one section each.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_TRUE(co_await a.send_turn("x"));
      claude.push_back(turn_error((co_await collect_turn(a)).back()));
      EXPECT_TRUE(co_await b.send_turn("x"));
      codex.push_back(turn_error((co_await collect_turn(b)).back()));
    }
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(claude[i], cases[i].expected) << cases[i].text;
    EXPECT_EQ(codex[i], cases[i].expected) << cases[i].text;
  }
}

// ---- lockdown trips ----

TEST_F(SessionTest, ViolationInTheMiddleOfALine) {
  std::vector<BridgeEvent> events, next;
  std::optional<policy::Violation> violation, after_take;
  run([&]() -> Awaitable<void> {
    // The second turn runs in a second process, which plays the second section.
    Session s = make(Provider::Claude,
                     "process\nturn\ninit\n"
                     R"(emit {"type":"assistant","message":{"content":[{"type":"text","text":"before"},{"type":"tool_use","id":"t1","name":"Bash","input":{}},{"type":"text","text":"after"}]}})"
                     "\ntext later\nresult\n"
                     "process\nturn\ninit\ntext fresh\nresult\n");
    EXPECT_TRUE(co_await s.send_turn("x"));
    events = co_await collect_turn(s);
    // Taken once it is gone: the second take gives nothing.
    violation = s.take_violation();
    after_take = s.take_violation();
    EXPECT_FALSE(s.cli_running());  // the trip killed the process
    EXPECT_TRUE(co_await s.send_turn("y"));
    next = co_await collect_turn(s);
  });
  ASSERT_EQ(tags(events), (std::vector<std::size_t>{tag<event::Session>(), tag<Init>(), tag<Text>(), tag<TurnDone>()}));
  // Only the text before the tool call got out; the text after it and the later text line were
  // dropped.
  EXPECT_EQ(std::get<Text>(events[2]).text, "before");
  // The trip ends the turn with the policy error in place of the CLI's own result.
  EXPECT_EQ(turn_error(events[3]), "turn_aborted_policy");
  EXPECT_EQ(violation, (policy::Violation{policy::ViolationKind::NativeTool, "Bash"}));
  EXPECT_EQ(after_take, std::nullopt);
  // The next turn runs in a fresh process, untripped.
  EXPECT_EQ(turn_error(next.back()), std::nullopt);
  // Two starts: the tripped process and the fresh one for the second turn.
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(SessionTest, ViolationInTheInitReport) {
  std::vector<BridgeEvent> events;
  std::optional<policy::Violation> violation;
  run([&]() -> Awaitable<void> {
    // The Init report lists Bash next to the allowed MCP tool.
    Session s = make(Provider::Claude, "turn\ninit tools=mcp__korvel__echo,Bash\ntext hidden\nresult\n");
    EXPECT_TRUE(co_await s.send_turn("x"));
    events = co_await collect_turn(s);
    violation = s.violation();
  });
  // Neither the Init event nor the text after it reaches the caller; the turn-done follows the
  // Session event at once.
  ASSERT_EQ(tags(events), (std::vector<std::size_t>{tag<event::Session>(), tag<TurnDone>()}));
  EXPECT_EQ(turn_error(events[1]), "lockdown_failed");
  EXPECT_EQ(violation, (policy::Violation{policy::ViolationKind::InitToolSurface, "Bash"}));
}

TEST_F(SessionTest, CodexNativeCommandTrips) {
  std::vector<BridgeEvent> events;
  run([&]() -> Awaitable<void> {
    // A native command runs before the message, so the message never gets out.
    Session s = make(Provider::Codex, "turn\nthread\ncommand ls\nmessage hidden\ncompleted\n");
    EXPECT_TRUE(co_await s.send_turn("x"));
    events = co_await collect_turn(s);
  });
  ASSERT_EQ(tags(events), (std::vector<std::size_t>{tag<event::Session>(), tag<TurnDone>()}));
  EXPECT_EQ(turn_error(events[1]), "turn_aborted_policy");
}

// ---- idle reaping ----

TEST_F(SessionTest, ReapIdleStopsOnlyAnIdleExpiredProcess) {
  // Each flag starts at the opposite of the expected value, so a missed assignment would fail the
  // checks below.
  bool busy_reap = true, idle_reap = false, again = true, long_timeout_reap = true;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, "turn\ninit\nsleep 100\necho\nresult\n", kNoIdle);
    EXPECT_TRUE(co_await s.send_turn("one"));
    // A zero time-out is already passed, yet a running turn keeps its process.
    busy_reap = s.reap_idle();  // a busy session keeps its process whatever the time-out
    co_await collect_turn(s);
    // Once the turn is over, the zero time-out has passed, so the process is stopped and reap_idle
    // reports true.
    idle_reap = s.reap_idle();
    again = s.reap_idle();  // nothing left to stop
    EXPECT_TRUE(co_await s.send_turn("two"));  // a fresh process resuming the conversation
    co_await collect_turn(s);

    // With an hour's time-out, the process just used has not been idle long enough to be stopped.
    Session patient = make(Provider::Claude, "", std::chrono::hours(1));
    EXPECT_TRUE(co_await patient.send_turn("x"));
    co_await collect_turn(patient);
    long_timeout_reap = patient.reap_idle();
  });
  EXPECT_FALSE(busy_reap);
  EXPECT_TRUE(idle_reap);
  EXPECT_FALSE(again);
  EXPECT_FALSE(long_timeout_reap);
  auto args = starts();
  // Three starts: the first process, the one after the reap, and the patient session's.
  ASSERT_EQ(args.size(), 3u);
  // The start after the reap resumes the first session's conversation.
  EXPECT_EQ(std::count(args[1].begin(), args[1].end(), "--resume"), 1);
}

}  // namespace
}  // namespace korvel::session::testing
