// Stopping a Claude Code turn whose CLI does not end it after the interrupt request: the session ends
// it once the interrupt bound has passed (or at once when the CLI's output ends meanwhile), kills the
// CLI's process group, and the next turn starts the CLI again resuming the conversation.
#include <gtest/gtest.h>

#include "support.hpp"

namespace korvel::session::testing {
namespace {

using event::Text;
using event::TurnDone;
using provider::Provider;
using namespace std::chrono_literals;

// Short, so that the cases run quickly; the product's bound is kInterruptBound.
constexpr runtime::Duration kBound = 300ms;
// What a loaded machine may add to the bound before the turn's end is seen. The flood below, uncut by
// the bound, runs for about a minute.
constexpr runtime::Duration kSlack = 5s;

struct IgnoredStop {
  const char* name;
  const char* steps;  // what the CLI does after it has shown it works on the turn
  bool waits_for_bound;  // the turn can only end by the bound (the CLI's output goes on or stays open)
};

const IgnoredStop kIgnoredStops[] = {
    {"hangs", "hang\n", true},
    {"exits", "hang 100\nexit 3\n", false},
    {"closes_its_output", "hang 100\nclose-stdout\nhang\n", false},
    {"floods", "hang 100\nflood 300000000\n", true},
    {"hangs_after_stderr", "stderr status 401 Unauthorized\nhang\n", true},
};

class IgnoredStopTest : public SessionTest, public ::testing::WithParamInterface<IgnoredStop> {};

TEST_P(IgnoredStopTest, TurnEndsInterruptedOnceAndTheNextTurnResumes) {
  const auto& c = GetParam();
  // The first process ignores the stop; the one started after it answers.
  const std::string script = std::string("process\nturn\nignore-interrupts\ninit\ndelta working\n") + c.steps +
                             "process\nturn\ninit\necho\nresult\n";
  std::vector<BridgeEvent> first, second;
  std::optional<std::string> conversation;
  runtime::Duration took{};
  bool idle_after_stop = false;
  run([&]() -> Awaitable<void> {
    Session s(Provider::Claude, spec("fake_claude"), 600s, env(Provider::Claude, script), kBound);
    EXPECT_TRUE(co_await s.send_turn("one"));
    while (auto ev = co_await s.next_event()) {
      const bool working = std::holds_alternative<Text>(*ev);
      first.push_back(std::move(*ev));
      if (working) break;
    }
    conversation = s.resume_id();
    const auto asked = runtime::Clock::now();
    EXPECT_TRUE(co_await s.interrupt());
    EXPECT_TRUE(co_await s.interrupt());  // a second stop asks nothing more and starts no second bound
    for (auto& e : co_await collect_turn(s)) first.push_back(std::move(e));
    took = runtime::Clock::now() - asked;
    idle_after_stop = !(co_await s.next_event()).has_value();
    EXPECT_TRUE(co_await s.send_turn("two"));
    second = co_await collect_turn(s);
  });
  // One turn-done, the stop's, at the end of the first turn.
  std::size_t done = 0;
  for (const auto& e : first) done += std::holds_alternative<TurnDone>(e);
  EXPECT_EQ(done, 1u);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(turn_error(first.back()), "interrupted");
  EXPECT_TRUE(idle_after_stop);
  if (c.waits_for_bound) {
    EXPECT_GE(took, kBound);
  }
  EXPECT_LT(took, kBound + kSlack);
  // One interrupt request was written, and the first process is gone.
  std::size_t requests = 0;
  for (const auto& line : logged("input")) requests += line.find("control_request") != std::string::npos;
  EXPECT_EQ(requests, 1u);
  // The next turn ran in a new process resuming the conversation.
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(turn_error(second.back()), std::nullopt);
  EXPECT_EQ(texts(second), std::vector<std::string>{"two"});
  auto args = starts();
  ASSERT_EQ(args.size(), 2u);
  ASSERT_TRUE(conversation);
  auto resume = std::find(args[1].begin(), args[1].end(), "--resume");
  ASSERT_NE(resume, args[1].end());
  ASSERT_NE(resume + 1, args[1].end());
  EXPECT_EQ(*(resume + 1), *conversation);
  // TearDown: no fake outlives the test.
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoredStopTest, ::testing::ValuesIn(kIgnoredStops),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, StopTakenByTheCliEndsTheTurnWithoutTheBound) {
  // The CLI ends the turn itself: nothing is killed, and its process serves the next turn.
  std::vector<BridgeEvent> first, second;
  run([&]() -> Awaitable<void> {
    Session s(Provider::Claude, spec("fake_claude"), 600s,
              env(Provider::Claude, "turn\ninit\ndelta working\nstall\nturn\ninit\necho\nresult\n"), 600s);
    EXPECT_TRUE(co_await s.send_turn("one"));
    while (auto ev = co_await s.next_event())
      if (std::holds_alternative<Text>(*ev)) break;
    EXPECT_TRUE(co_await s.interrupt());
    first = co_await collect_turn(s);
    EXPECT_TRUE(co_await s.send_turn("two"));
    second = co_await collect_turn(s);
  });
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(turn_error(first.back()), "interrupted");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(turn_error(second.back()), std::nullopt);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(SessionTest, SessionDroppedDuringTheBoundLeavesNothingRunning) {
  run([&]() -> Awaitable<void> {
    Session s(Provider::Claude, spec("fake_claude"), 600s, env(Provider::Claude, "turn\ninit\ndelta working\nhang\n"),
              600s);
    EXPECT_TRUE(co_await s.send_turn("one"));
    while (auto ev = co_await s.next_event())
      if (std::holds_alternative<Text>(*ev)) break;
    EXPECT_TRUE(co_await s.interrupt());
  });
  // TearDown: the hanging fake went with the session.
}

}  // namespace
}  // namespace korvel::session::testing
