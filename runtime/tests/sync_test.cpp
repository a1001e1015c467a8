// One-shot channel and asynchronous mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "testing/processes.hpp"

using namespace korvel::runtime;
using korvel::testing::run_on;
using namespace std::chrono_literals;

namespace {

struct SyncTest : ::testing::Test {
  // Three workers let the mutex tests run coroutines on several threads at once.
  Runtime rt{RuntimeOptions{.workers = 3, .blocking_threads = 2}};
};

TEST_F(SyncTest, OneshotDeliversValueOrReportsDroppedSender) {
  run_on(rt, []() -> Awaitable<void> {
    auto [tx, rx] = oneshot<std::string>();
    // send reports true once the value is stored for the receiver.
    EXPECT_TRUE(tx.send("v"));
    EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("v"));

    auto [tx2, rx2] = oneshot<std::string>();
    { auto drop = std::move(tx2); }
    // The sender was dropped before sending, so receive yields nullopt and sender_gone tells that
    // case apart.
    EXPECT_EQ(co_await rx2.receive(), std::nullopt);
    EXPECT_TRUE(rx2.sender_gone());

    auto [tx3, rx3] = oneshot<int>();
    { auto drop = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    // With the receiver gone, the channel is closed and send refuses the value.
    EXPECT_FALSE(tx3.send(1));
  }());
}

TEST_F(SyncTest, OneshotSenderDroppedWhileReceiverWaits) {
  auto [tx, rx] = oneshot<int>();
  // run_on blocks, so it runs on its own thread; the 20 ms timeout shows the receive is still
  // waiting when the test thread drops the sender.
  auto waiting = std::async(std::launch::async, [&] {
    return run_on(rt, [](OneshotReceiver<int> r) -> Awaitable<std::optional<int>> {
      co_return co_await r.receive();
    }(std::move(rx)));
  });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  { auto drop = std::move(tx); }
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST_F(SyncTest, OneshotValueSurvivesAnAbandonedReceive) {
  run_on(rt, []() -> Awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    // timeout abandons the first receive; the later send still reaches the second one.
    auto first = co_await timeout(rx.receive(), 10ms);
    EXPECT_FALSE(first.has_value());
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(7));
  }());
}

TEST_F(SyncTest, MutexHandsOutInArrivalOrder) {
  auto order = run_on(rt, []() -> Awaitable<std::vector<int>> {
    AsyncMutex m;
    std::vector<int> order;
    // The main coroutine holds the lock, so every spawned coroutine has to queue.
    auto held = co_await m.lock();
    auto [done_tx, done_rx] = channel<int>(16);
    auto ex = co_await boost::asio::this_coro::executor;
    // Waiters queue one after another: each starts only once the previous one is waiting
    // (try_lock fails and the first waiter keeps its place).
    for (int i = 0; i < 5; ++i) {
      boost::asio::co_spawn(
          ex,
          [&m, &order, i, tx = done_tx]() -> Awaitable<void> {
            auto g = co_await m.lock();
            order.push_back(i);
            co_await sleep_for(1ms);  // held across a suspension
            g.unlock();
            co_await tx.send(i);
          },
          boost::asio::detached);
      // The 5 ms gap lets each spawned coroutine reach m.lock() before the next is spawned, fixing
      // arrival order 0, 1, 2, 3, 4.
      co_await sleep_for(5ms);
    }
    EXPECT_FALSE(m.try_lock().has_value());
    held.unlock();
    // One send per waiter; after five, every waiter has unlocked, so the following try_lock can
    // succeed.
    for (int i = 0; i < 5; ++i) co_await done_rx.receive();
    EXPECT_TRUE(m.try_lock().has_value());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SyncTest, AbandonedLockLeavesTheQueue) {
  run_on(rt, []() -> Awaitable<void> {
    AsyncMutex m;
    auto held = co_await m.lock();
    // The abandoned lock would have waited behind held; the later try_lock shows it left no claim.
    auto gave_up = co_await timeout(m.lock(), 10ms);
    EXPECT_FALSE(gave_up.has_value());
    held.unlock();
    // The abandoned waiter holds nothing: the lock is free.
    auto again = m.try_lock();
    EXPECT_TRUE(again.has_value());
  }());
}

TEST_F(SyncTest, MutexExcludesAcrossThreads) {
  Mutex<long> counter(0);
  constexpr int kTasks = 8, kEach = 500;
  std::atomic<int> inside{0};
  auto [done_tx, done_rx] = channel<int>(kTasks);
  for (int t = 0; t < kTasks; ++t)
    boost::asio::co_spawn(
        rt.executor(),
        [&, tx = done_tx]() -> Awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            auto g = co_await counter.lock();
            // inside counts current holders; a value other than 0 on entry means two holders at
            // once.
            EXPECT_EQ(inside.fetch_add(1), 0);
            long v = *g;
            // Every 50th iteration suspends between the read and the write while holding the
            // guard, so other tasks try the lock mid-update; without exclusion increments would be
            // lost.
            if (i % 50 == 0) co_await sleep_for(std::chrono::microseconds(10));
            *g = v + 1;
            inside.fetch_sub(1);
          }
          co_await tx.send(1);
        },
        boost::asio::detached);
  { auto drop = std::move(done_tx); }
  run_on(rt, [](Receiver<int>& r) -> Awaitable<void> {
    // The loop ends when receive yields empty, once every task's copy of the sender and the test's
    // own, dropped just before, are gone.
    while (co_await r.receive()) {
    }
  }(done_rx));
  auto g = counter.try_lock();
  ASSERT_TRUE(g.has_value());
  // 8 tasks times 500 increments each gives 4000.
  EXPECT_EQ(**g, long(kTasks) * kEach);
}

}  // namespace
