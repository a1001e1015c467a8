#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/select.hpp"
#include "testing/processes.hpp"

using namespace korvel::runtime;
using korvel::testing::run_on;
using namespace std::chrono_literals;

namespace {

// Sender s sent s * each .. s * each + each - 1 in order: all arrived, each sender's in its order.
void expect_all_in_sending_order(const std::vector<int>& got, int senders, int each) {
  ASSERT_EQ(got.size(), std::size_t(senders * each));
  std::vector<int> last(static_cast<std::size_t>(senders), -1);
  for (int v : got) {
    EXPECT_GT(v % each, last[static_cast<std::size_t>(v / each)]);
    last[static_cast<std::size_t>(v / each)] = v % each;
  }
}

struct ChannelTest : ::testing::Test {
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
};

TEST_F(ChannelTest, DeliversInOrderThenClosesWhenLastSenderGoes) {
  auto got = run_on(rt, []() -> Awaitable<std::vector<int>> {
    auto [tx, rx] = channel<int>(4);
    {
      auto tx2 = tx;
      EXPECT_TRUE(co_await tx.send(1));
      EXPECT_TRUE(co_await tx2.send(2));
      EXPECT_EQ(tx2.try_send(3), TrySend::sent);
    }
    { auto gone = std::move(tx); }
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    // Closed stays closed.
    EXPECT_FALSE((co_await rx.receive()).has_value());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_F(ChannelTest, BoundedSenderWaitsForRoom) {
  auto got = run_on(rt, []() -> Awaitable<std::vector<int>> {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    EXPECT_EQ(tx.try_send(2), TrySend::sent);
    EXPECT_EQ(tx.try_send(3), TrySend::full);
    // A send into the full channel does not finish before a receive makes room.
    auto blocked = co_await timeout(tx.send(3), 50ms);
    EXPECT_FALSE(blocked.has_value());
    auto producer = [](Sender<int> s) -> Awaitable<void> {
      for (int i = 3; i <= 10; ++i) EXPECT_TRUE(co_await s.send(i));
    };
    auto task_ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(task_ex, producer(std::move(tx)), boost::asio::detached);
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ChannelTest, SendFailsOnceReceiverIsGone) {
  run_on(rt, []() -> Awaitable<void> {
    auto [tx, rx] = channel<std::string>(1);
    EXPECT_TRUE(co_await tx.send("queued"));
    auto [utx, urx] = unbounded_channel<std::string>();
    {
      auto drop = std::move(rx);
      auto drop2 = std::move(urx);
    }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send("late"));
    EXPECT_EQ(tx.try_send("late"), TrySend::closed);
    EXPECT_EQ(utx.try_send("late"), TrySend::closed);
  }());
}

TEST_F(ChannelTest, SenderWaitingForRoomIsReleasedWhenReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  auto result = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
    return run_on(rt, [](Sender<int> s) -> Awaitable<bool> { co_return co_await s.send(2); }(std::move(tx)));
  });
  // Whether the send is already waiting for room or not, dropping the receiver fails it.
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  { auto drop = std::move(rx); }
  EXPECT_FALSE(result.get());
}

TEST_F(ChannelTest, UnboundedTrySendFromPlainThreads) {
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, s = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(s.try_send(t * kEach + i), TrySend::sent);
    });
  { auto drop = std::move(tx); }
  auto got = run_on(rt, [](Receiver<int> r) -> Awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.receive()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  for (auto& th : threads) th.join();
  expect_all_in_sending_order(got, kThreads, kEach);
}

// Senders on other threads of the pool while the receiver keeps abandoning its receive against a
// very short timer: every item must still arrive exactly once, in order.
TEST_F(ChannelTest, AbandonedReceivesLoseNoItem) {
  constexpr int kItems = 20000;
  auto [tx, rx] = channel<int>(8);
  auto producer = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
    run_on(rt, [](Sender<int> s) -> Awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_TRUE(co_await s.send(i));
        // Pauses now and then, so the receiver's timer wins too (load shaping, not synchronisation).
        if (i % 500 == 0) co_await sleep_for(std::chrono::milliseconds(1));
      }
    }(std::move(tx)));
  });
  auto got = run_on(rt, [](Receiver<int> r) -> Awaitable<std::pair<std::vector<int>, int>> {
    std::vector<int> out;
    int abandoned = 0;
    for (;;) {
      auto sel = co_await select(r.receive(), sleep_for(std::chrono::microseconds(1)));
      if (!sel.first) {
        ++abandoned;
        continue;
      }
      if (!*sel.first) break;  // closed
      out.push_back(**sel.first);
    }
    co_return std::pair{out, abandoned};
  }(std::move(rx)));
  producer.get();
  ASSERT_EQ(got.first.size(), std::size_t(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got.first[i], i);
  // Whether the timer won at all depends on the machine's speed (under ASan here it did not): a run in
  // which nothing was abandoned proved nothing, and says so.
  if (got.second == 0) GTEST_SKIP() << "the timer never won in this run; no receive was abandoned";
}

}  // namespace

// Waiting senders are woken only once the queue has drained to its mark: at every capacity, several
// senders that keep the channel full still get every value through, each in its own order.
TEST_F(ChannelTest, SendersWaitingForRoomAllFinishAtEveryCapacity) {
  constexpr int kSenders = 3, kEach = 2000;
  for (std::size_t capacity : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(8), std::size_t(64)}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    auto got = run_on(rt, [](std::size_t cap) -> Awaitable<std::vector<int>> {
      auto [tx, rx] = channel<int>(cap);
      const auto ex = co_await boost::asio::this_coro::executor;
      for (int s = 0; s < kSenders; ++s)
        boost::asio::co_spawn(ex, [](Sender<int> out, int first) -> Awaitable<void> {
          for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await out.send(first + i));
        }(tx, s * kEach), boost::asio::detached);
      { auto gone = std::move(tx); }
      std::vector<int> out;
      while (auto v = co_await rx.receive()) out.push_back(*v);
      co_return out;
    }(capacity));
    expect_all_in_sending_order(got, kSenders, kEach);
  }
}

TEST_F(ChannelTest, TrySendAllQueuesInOrderAsFarAsThereIsRoom) {
  auto [tx, rx] = channel<int>(3);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  std::vector<int> values{2, 3, 4, 5};
  EXPECT_EQ(tx.try_send_all(values), 2u);
  EXPECT_EQ(values, (std::vector<int>{4, 5}));  // what found no room stays, in order
  std::vector<int> got;
  while (auto v = rx.try_receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(tx.try_send_all(values), 2u);
  EXPECT_TRUE(values.empty());
  rx.close();
  std::vector<int> more{6};
  EXPECT_EQ(tx.try_send_all(more), 0u);  // the receiver is gone
  EXPECT_EQ(more, (std::vector<int>{6}));
}

// Values of 1 KiB, so that the queue's room crosses what it keeps once empty.
struct Big {
  int n = 0;
  char pad[1020] = {};
};

// Bursts and partial drains in every mix: the values come out in order, and neither a taken value
// nor one dropped by closing stays alive in the queue.
TEST_F(ChannelTest, UnboundedQueueKeepsOrderThroughBurstsAndDrains) {
  auto [tx, rx] = unbounded_channel<Big>();
  int sent = 0, taken = 0;
  const std::pair<int, int> rounds[] = {{1, 1}, {3, 2}, {70, 10}, {200, 261}, {5, 0}, {64, 69}, {1, 0}, {129, 0},
                                        {0, 130}, {2, 1}, {1, 2}};
  for (const auto& [push, pop] : rounds) {
    for (int i = 0; i < push; ++i) ASSERT_EQ(tx.try_send(Big{sent++}), TrySend::sent);
    for (int i = 0; i < pop; ++i) {
      auto v = rx.try_receive();
      ASSERT_TRUE(v);
      ASSERT_EQ(v->n, taken++);
    }
  }
  EXPECT_EQ(sent, taken);
  EXPECT_FALSE(rx.try_receive());

  auto [ptx, prx] = unbounded_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ptx.try_send(value), TrySend::sent);
  { auto got = prx.try_receive(); }
  EXPECT_EQ(value.use_count(), 3);  // the taken one is gone, two are queued
  prx.close();
  EXPECT_EQ(value.use_count(), 1);
}
