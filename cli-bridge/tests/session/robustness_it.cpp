// Session::next_event abandoned at its wait, and CLIs that misbehave: exit at once, print garbage,
// print a 20 MiB line, never end a turn, or flood their output.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "support.hpp"

namespace korvel::session::testing {
namespace {

using boost::asio::experimental::awaitable_operators::operator||;
using event::Text;
using event::TurnDone;
using provider::Provider;

// A paced turn: text pieces with pauses between them, some lines carrying two events.
struct Paced {
  std::string script;
  std::vector<std::string> expected;
};

Paced paced_turn(Provider p, int pieces) {
  Paced out;
  out.script = p == Provider::Codex ? "turn\nthread\nstarted\n" : "turn\ninit\n";
  for (int i = 0; i < pieces; ++i) {
    std::string t = "p" + std::to_string(i);
    if (i % 10 == 9 && p == Provider::Claude) {
      out.script += R"(emit {"type":"assistant","message":{"content":[{"type":"text","text":")" + t +
                    R"(a"},{"type":"text","text":")" + t + R"(b"}]}})" "\n";
      out.expected.push_back(t + "a");
      out.expected.push_back(t + "b");
    } else {
      out.script += (p == Provider::Codex ? "message " : "delta ") + t + "\n";
      out.expected.push_back(t);
    }
    // Long enough for several waits in every gap, even where a wait costs a millisecond (sanitizers,
    // a loaded machine): most of them must be abandoned.
    out.script += "sleep 6\n";
  }
  out.script += p == Provider::Codex ? "completed\n" : "result\n";
  return out;
}

// The actor's wait: the next event or the next command, whichever comes first. Every event must
// arrive, in order, although most waits for an event are abandoned for a command or a timer.
class AbandonTest : public SessionTest, public ::testing::WithParamInterface<Provider> {};

TEST_P(AbandonTest, AbandonedWaitsLoseNoEvent) {
  const Provider p = GetParam();
  const Paced turn = paced_turn(p, 150);
  std::vector<BridgeEvent> events;
  std::size_t abandoned = 0, commands = 0, sent = 0;
  run([&]() -> Awaitable<void> {
    Session s = make(p, turn.script);
    auto commands_channel = runtime::channel<int>(8);
    auto& rx = commands_channel.second;
    // Commands arrive all through the turn, from a task of their own.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await boost::asio::this_coro::executor;
    auto send_commands = [tx = std::move(commands_channel.first), stop, &sent]() mutable -> Awaitable<void> {
      while (!stop->load()) {
        if (!co_await tx.send(static_cast<int>(sent))) co_return;
        ++sent;
        co_await runtime::sleep_for(std::chrono::microseconds(300));
      }
    };
    auto sender = runtime::spawn_task(ex, std::move(send_commands));
    EXPECT_TRUE(co_await s.send_turn("go"));
    for (int round = 0;; ++round) {
      std::optional<std::optional<BridgeEvent>> got;
      if (round % 3 == 1) {
        // A plain time-out abandons the wait too (a zero bound: nearly always at once).
        got = co_await runtime::timeout(s.next_event(), std::chrono::milliseconds(0));
      } else if (round % 3 == 2) {
        // Asio's own "||" throws the loser's value away, so an event handed out after the
        // cancellation would be lost here: only the queue keeps it.
        boost::asio::steady_timer timer(ex, std::chrono::milliseconds(0));
        auto r = co_await (s.next_event() || timer.async_wait(boost::asio::use_awaitable_t<runtime::Executor>{}));
        if (r.index() == 0) got = std::move(std::get<0>(r));
      } else {
        auto r = co_await runtime::select(s.next_event(), rx.receive());
        if (r.second && *r.second) ++commands;
        got = std::move(r.first);
      }
      if (!got) {
        ++abandoned;
        continue;
      }
      if (!*got) break;  // no turn in progress: must not happen before the TurnDone
      events.push_back(std::move(**got));
      if (std::holds_alternative<TurnDone>(events.back())) break;
    }
    // The sender ends at its next pass; the channel closes with it.
    stop->store(true);
    while (co_await rx.receive()) ++commands;
    co_await sender.join();
  });
  EXPECT_EQ(texts(events), turn.expected);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(turn_error(events.back()), std::nullopt);
  EXPECT_GE(abandoned, 50u) << "the test did not abandon the wait often enough to prove anything";
  EXPECT_EQ(commands, sent);
}

INSTANTIATE_TEST_SUITE_P(Providers, AbandonTest, ::testing::Values(Provider::Claude, Provider::Codex),
                         [](const auto& info) { return std::string(provider::key(info.param)); });

// ---- misbehaving CLIs ----

TEST_F(SessionTest, ClaudeThatExitsAtOnce) {
  bool second_failed = false;
  std::optional<std::string> first_error = "<none>";
  std::vector<BridgeEvent> later;
  run([&]() -> Awaitable<void> {
    // Every process dies before it reads anything.
    Session s = make(Provider::Claude, "exit 3\n");
    auto r = co_await s.send_turn("x");
    if (r) first_error = turn_error((co_await collect_turn(s)).back());
    else first_error = r.error().text();
    EXPECT_FALSE(s.busy());
    auto r2 = co_await s.send_turn("y");  // still usable: the same again
    if (!r2) second_failed = true;
    else co_await collect_turn(s);
    EXPECT_FALSE(s.busy());

    // A CLI that dies once and then works: the session recovers on the next turn at the latest.
    Session t = make(Provider::Claude, "process\nexit 3\nprocess\nturn\ninit\ntext fine\nresult\n");
    auto r3 = co_await t.send_turn("a");
    if (r3) co_await collect_turn(t);
    EXPECT_TRUE(co_await t.send_turn("b"));
    later = co_await collect_turn(t);
  });
  // Either the write already failed twice (an I/O error), or the line was taken and the output ended.
  EXPECT_TRUE(first_error == "cli_crashed" || first_error->rfind("CLI I/O failed: ", 0) == 0) << *first_error;
  (void)second_failed;
  EXPECT_EQ(texts(later), (std::vector<std::string>{"fine"}));
  EXPECT_EQ(turn_error(later.back()), std::nullopt);
}

TEST_F(SessionTest, GarbageLinesGiveNoEvents) {
  std::vector<BridgeEvent> claude, codex;
  run([&]() -> Awaitable<void> {
    Session a = make(Provider::Claude, "turn\ninit\ngarbage 200\ntext ok\nresult\n");
    EXPECT_TRUE(co_await a.send_turn("x"));
    claude = co_await collect_turn(a);
    Session b = make(Provider::Codex, "turn\nthread\ngarbage 200\nmessage ok\ncompleted\n");
    EXPECT_TRUE(co_await b.send_turn("x"));
    codex = co_await collect_turn(b);
  });
  EXPECT_EQ(tags(claude), (std::vector<std::size_t>{tag<event::Session>(), tag<event::Init>(), tag<Text>(),
                                                    tag<event::Usage>(), tag<TurnDone>()}));
  EXPECT_EQ(tags(codex), (std::vector<std::size_t>{tag<event::Session>(), tag<Text>(), tag<event::Usage>(),
                                                   tag<TurnDone>()}));
}

TEST_F(SessionTest, TwentyMebibyteLineIsDroppedAndTheTurnGoesOn) {
  std::vector<BridgeEvent> claude, codex;
  const std::size_t before = peak_rss();
  run([&]() -> Awaitable<void> {
    Session a = make(Provider::Claude, "turn\ninit\ntext before\nbigline 20971520\ntext after\nresult\n");
    EXPECT_TRUE(co_await a.send_turn("x"));
    claude = co_await collect_turn(a);
    Session b = make(Provider::Codex, "turn\nthread\nbigline 20971520\nmessage after\ncompleted\n");
    EXPECT_TRUE(co_await b.send_turn("x"));
    codex = co_await collect_turn(b);
  });
  EXPECT_EQ(texts(claude), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(turn_error(claude.back()), std::nullopt);
  EXPECT_EQ(texts(codex), (std::vector<std::string>{"after"}));
  EXPECT_EQ(turn_error(codex.back()), std::nullopt);
  // One line buffer of at most 16 MiB per reader, never the whole line and its copies.
  if (kMeasuresMemory) {
    EXPECT_LT(peak_rss() - before, std::size_t(96) << 20);
  }
}

TEST_F(SessionTest, TurnThatNeverEndsIsEndedByTheInterrupt) {
  std::vector<std::optional<std::string>> errors;
  std::vector<std::string> after;
  run([&]() -> Awaitable<void> {
    for (Provider p : {Provider::Claude, Provider::Codex}) {
      Session s = make(p, p == Provider::Codex ? "turn\nthread\nstall\nturn\nthread\nmessage next\ncompleted\n"
                                               : "turn\ninit\nstall\nturn\ninit\ntext next\nresult\n");
      EXPECT_TRUE(co_await s.send_turn("x"));
      co_await s.next_event();  // the CLI has started the turn
      EXPECT_TRUE(co_await s.interrupt());
      errors.push_back(turn_error((co_await collect_turn(s)).back()));
      EXPECT_TRUE(co_await s.send_turn("y"));
      for (auto& t : texts(co_await collect_turn(s))) after.push_back(t);
    }
  });
  EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{"interrupted", "interrupted"}));
  EXPECT_EQ(after, (std::vector<std::string>{"next", "next"}));
}

// About 100 MB of output: the bounded line queue holds the CLI back, so memory stays flat.
TEST_F(SessionTest, FloodedOutputArrivesCompleteInBoundedMemory) {
  constexpr int kLines = 250000;
  std::size_t count = 0, out_of_order = 0;
  std::optional<std::string> error = "<none>";
  const std::size_t before = peak_rss();
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, "turn\ninit\nflood " + std::to_string(kLines) + " 400\nresult\n");
    EXPECT_TRUE(co_await s.send_turn("x"));
    while (auto ev = co_await s.next_event()) {
      if (const auto* t = std::get_if<Text>(&*ev)) {
        if (t->text.rfind("f" + std::to_string(count), 0) != 0) ++out_of_order;
        ++count;
      }
      if (std::holds_alternative<TurnDone>(*ev)) {
        error = turn_error(*ev);
        break;
      }
    }
  });
  EXPECT_EQ(count, static_cast<std::size_t>(kLines));
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(error, std::nullopt);
  if (kMeasuresMemory) {
    EXPECT_LT(peak_rss() - before, std::size_t(48) << 20);
  }
}

}  // namespace
}  // namespace korvel::session::testing
