// Session actors whose CLI output is always ready: commands still come through between the events,
// and the events arrive complete, in order and numbered without gaps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>

#include "support.hpp"

namespace korvel::host::testing {
namespace {

// The flood's texts ("f0", "f1", ...) in arrival order, as numbers.
std::vector<long> flood_numbers(const std::vector<Envelope>& es) {
  std::vector<long> out;
  for (const auto& e : es)
    if (const auto* b = std::get_if<HostEvent::Bridge>(&e.event.value))
      if (const auto* t = std::get_if<event::Text>(&b->event))
        if (t->text.rfind('f', 0) == 0) out.push_back(std::stol(t->text.substr(1)));
  return out;
}

// Far more lines than can pass before the commands below are handled: the pipe and the line queue
// hold the CLI back, so the flood moves only as fast as the actor takes its events.
constexpr long kFloodLines = 1000000;

struct FloodCase {
  const char* name;
  Provider provider;
  bool interrupt_ends_it;  // Codex: an interrupt kills the turn's process; Claude Code: a close ends it
};

TEST_F(HostTest, CommandsAreHandledDuringAnEndlessFlood) {
  const std::string flood = "flood " + std::to_string(kFloodLines) + "\n";
  const FloodCase cases[] = {
      {"claude", Provider::Claude, false},
      {"codex", Provider::Codex, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.provider == Provider::Claude) {
      make_host(config(), env("turn\ninit\n" + flood + "result\n"));
    } else {
      make_host(config(), env({}, "turn\nthread\nstarted\n" + flood + "completed\n"));
    }
    auto id = open_ok(c.provider);
    auto turn = send_ok(id, "go");
    std::vector<Envelope> all;
    while (auto e = next()) {
      all.push_back(std::move(*e));
      if (!flood_numbers({all.back()}).empty()) break;
    }
    // The flood runs: a second message is refused at once, not once the flood is over.
    auto refused = send(id, "again");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HostErrorKind::TurnInProgress);
    if (c.interrupt_ends_it) {
      interrupt(id);
      auto rest = until_turn_done();
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(turn_done(rest.back())->error, std::optional<std::string>("interrupted"));
      for (auto& e : rest) all.push_back(std::move(e));
    } else {
      close(id);
    }
    for (auto& e : finish()) all.push_back(std::move(e));

    // The command cut the flood short; what came before it is complete and in order.
    auto numbers = flood_numbers(all);
    ASSERT_FALSE(numbers.empty());
    EXPECT_LT(numbers.size(), static_cast<std::size_t>(kFloodLines));
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<long>(i));
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i].seq, i + 1);
      ASSERT_EQ(all[i].session_id, id);
      ASSERT_EQ(all[i].turn_id, turn);
    }
    // Closed during the turn: no turn-done envelope. Interrupted: the turn-done and its turn error.
    std::size_t done = 0;
    for (const auto& e : all) done += turn_done(e) != nullptr;
    EXPECT_EQ(done, c.interrupt_ends_it ? 1u : 0u);
    if (c.interrupt_ends_it) {
      EXPECT_EQ(kind(all.back()), "turn_error:interrupted");
    }
  }
}

// One output line of many text blocks, which Claude Code writes after the first turn's result and
// which is therefore read by the second turn: its events are all ready at once, with no wait for the
// CLI between them. Small enough for one write into the pipe.
constexpr long kBlocks = 1500;

std::string many_blocks_line() {
  std::string line = R"(emit {"type":"assistant","message":{"id":"msg_many","type":"message","role":"assistant",)"
                     R"("model":"claude-sonnet-5-5","content":[)";
  for (long b = 0; b < kBlocks; ++b) {
    if (b) line += ',';
    line += R"({"type":"text","text":"f)" + std::to_string(b) + R"("})";
  }
  return line + R"(]},"parent_tool_use_id":null,"session_id":"{{session_id}}","uuid":"u-many"})";
}

// HostTest's run time has three workers.
constexpr std::size_t kHostTestWorkers = 3;

// Runs `body` on one worker thread of the run time while its other `workers` - 1 threads are held,
// so that no task (the actor's included) runs until `body` returns. Should the run time have fewer
// threads, `body` runs after a long wait all the same. The holders share their state, so one that
// wakes (or starts) after this function has returned touches nothing of its frame.
template <class F>
void with_other_workers_held(runtime::Runtime& rt, std::size_t workers, F body) {
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t held = 0;
    bool released = false;
    std::promise<void> finished;
  };
  auto hold = std::make_shared<Hold>();
  for (std::size_t i = 1; i < workers; ++i) {
    boost::asio::post(rt.executor(), [hold] {
      std::unique_lock lock(hold->mu);
      ++hold->held;
      hold->cv.notify_all();
      hold->cv.wait(lock, [&] { return hold->released; });
    });
  }
  auto finished = hold->finished.get_future();
  boost::asio::post(rt.executor(), [&body, workers, hold] {
    {
      std::unique_lock lock(hold->mu);
      hold->cv.wait_for(lock, 60s, [&] { return hold->held == workers - 1; });
    }
    body();
    {
      std::lock_guard lock(hold->mu);
      hold->released = true;
    }
    hold->cv.notify_all();
    hold->finished.set_value();
  });
  finished.wait();
}

// A close that waits beside a turn's ready events is taken after a few of them, not after all: an
// actor that ran on while events were ready would hand out the whole line first.
TEST_F(HostTest, CloseWaitingBesideReadyEventsIsNotHeldBackByThem) {
  // Too long for an environment variable: the script goes in a file.
  const fs::path script = dir_ / "many-blocks.scenario";
  std::ofstream(script) << "turn\ninit\ntext one\nresult\n" << many_blocks_line() << "\nturn\nstall\n";
  auto pairs = env();
  pairs.emplace_back("FAKE_CLAUDE_SCENARIO", script.string());
  make_host(config(), std::move(pairs));
  auto id = open_ok(Provider::Claude);
  auto first = send_ok(id, "one");
  auto all = until_turn_done();
  // The line follows the result at once. The second message and the close go on the channel while
  // the actor cannot run, so the close is there before the second turn takes its first event.
  auto [tx, rx] = runtime::oneshot<messages::TurnReply>();
  auto sender = host_->sessions().at(id).commands;
  with_other_workers_held(rt_, kHostTestWorkers, [&] {
    EXPECT_EQ(sender.try_send(SessionCommand{SessionCommand::Send{"two", {}, std::move(tx)}}), runtime::TrySend::sent);
    EXPECT_EQ(sender.try_send(SessionCommand{SessionCommand::Close{false}}), runtime::TrySend::sent);
  });
  auto second = block([&]() -> Awaitable<std::optional<messages::TurnReply>> { co_return co_await rx.receive(); });
  ASSERT_TRUE(second && *second);
  for (auto& e : finish()) all.push_back(std::move(e));

  std::vector<Envelope> of_second;
  for (const auto& e : all)
    if (e.turn_id == **second) of_second.push_back(e);
  EXPECT_LT(flood_numbers(of_second).size(), static_cast<std::size_t>(kBlocks));
  for (const auto& e : of_second) EXPECT_FALSE(turn_done(e));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].seq, i + 1);
  EXPECT_EQ(all.front().turn_id, first);
}

}  // namespace
}  // namespace korvel::host::testing
