// select, timeout, tasks and the blocking pool.
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "testing/processes.hpp"

using namespace korvel::runtime;
using korvel::testing::run_on;
using namespace std::chrono_literals;

namespace {

// Two blocking threads give run_blocking pool threads apart from the two workers.
struct SelectTest : ::testing::Test {
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
};

// The sleep's length decides which select operand finishes first.
Awaitable<int> value_after(Duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

TEST_F(SelectTest, FirstToFinishWinsAndTheOtherIsCancelled) {
  run_on(rt, []() -> Awaitable<void> {
    bool loser_cancelled = false;
    // Captures loser_cancelled by reference, so it relies on select waiting for the loser before
    // the outer frame moves on; it rethrows, so a cancelled loser ends with the error and no
    // value.
    auto slow = [&]() -> Awaitable<int> {
      try {
        co_await sleep_for(30s);
      } catch (const boost::system::system_error& e) {
        loser_cancelled = e.code() == boost::asio::error::operation_aborted;
        throw;
      }
      co_return 2;
    };
    // Results come as one optional per operand in operand order; the 1 ms sleep beats 30 s, so
    // only first holds a value.
    auto r = co_await select(value_after(1ms, 1), slow());
    EXPECT_EQ(r.first, std::optional<int>(1));
    EXPECT_FALSE(r.second.has_value());
    // select returned only after the loser had finished.
    EXPECT_TRUE(loser_cancelled);

    // With the operands swapped, the value moves to the second side of the pair.
    auto r2 = co_await select(slow(), value_after(1ms, 3));
    EXPECT_FALSE(r2.first.has_value());
    EXPECT_EQ(r2.second, std::optional<int>(3));
  }());
}

TEST_F(SelectTest, ValueOfALoserThatIgnoresCancellationIsKept) {
  run_on(rt, []() -> Awaitable<void> {
    auto stubborn = []() -> Awaitable<int> {
      // Blocking work does not stop on cancellation; it still delivers.
      co_return co_await run_blocking([] {
        std::this_thread::sleep_for(20ms);
        return 9;
      });
    };
    // The 0 ms sleep wins, but the pool job keeps running its 20 ms and returns 9; select waits
    // for it and keeps that value, so both sides hold one.
    auto r = co_await select(value_after(0ms, 1), stubborn());
    EXPECT_EQ(r.first, std::optional<int>(1));
    EXPECT_EQ(r.second, std::optional<int>(9));
  }());
}

TEST_F(SelectTest, WinnerExceptionIsRethrown) {
  run_on(rt, []() -> Awaitable<void> {
    auto fails = []() -> Awaitable<int> {
      // The co_return below makes this a coroutine, so the throw happens when select runs it, not
      // when fails() is called.
      throw std::runtime_error("boom");
      co_return 0;
    };
    bool caught = false;
    try {
      // The failing operand finishes first, so select rethrows its exception instead of returning
      // a pair.
      co_await select(fails(), sleep_for(30s));
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(caught);
  }());
}

TEST_F(SelectTest, TimeoutGivesValueOrNothing) {
  run_on(rt, []() -> Awaitable<void> {
    EXPECT_EQ(co_await timeout(value_after(1ms, 5), 30s), std::optional<int>(5));
    EXPECT_EQ(co_await timeout(value_after(30s, 5), 5ms), std::nullopt);
    auto [tx, rx] = channel<int>(1);
    // Nothing was sent yet, so the receive runs out its 5 ms; the capacity-1 channel then takes
    // the send without waiting.
    EXPECT_EQ(co_await timeout(rx.receive(), 5ms), std::nullopt);
    co_await tx.send(4);
    auto got = co_await timeout(rx.receive(), 30s);
    // receive already yields an optional, so timeout nests it: the outer one is the time bound,
    // the inner one the receive.
    EXPECT_EQ(got, std::optional<std::optional<int>>(4));
  }());
}

TEST_F(SelectTest, TaskJoinAbortAndBoundedWait) {
  run_on(rt, []() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto quick = spawn_task(ex, [] { return value_after(1ms, 11); });
    EXPECT_EQ(co_await quick.join(), std::optional<int>(11));
    EXPECT_TRUE(quick.is_finished());

    auto forever = spawn_task(ex, [] { return value_after(3600s, 1); });
    // False means the task had not finished within 10 ms; it keeps running until the abort.
    EXPECT_FALSE(co_await forever.wait_for(10ms));
    EXPECT_FALSE(forever.is_finished());
    forever.abort();
    EXPECT_EQ(co_await forever.join(), std::nullopt);  // aborted: no value
    EXPECT_TRUE(forever.is_finished());
    forever.abort();  // a second abort after the end does nothing

    auto stops = spawn_task(ex, [] { return sleep_for(3600s); });
    // False means the bound ran out and the task was aborted, which is why it is finished right
    // after.
    EXPECT_FALSE(co_await stops.join_or_abort(10ms));
    EXPECT_TRUE(stops.is_finished());

    auto ends = spawn_task(ex, [] { return value_after(1ms, 2); });
    EXPECT_TRUE(co_await ends.join_or_abort(30s));
    // join_or_abort returned true, so the result is still held for take_result.
    EXPECT_EQ(ends.take_result(), std::optional<int>(2));

    auto throws = spawn_task(ex, []() -> Awaitable<int> {
      throw std::runtime_error("x");
      co_return 1;
    });
    // A body that throws joins like an aborted one, with no value.
    EXPECT_EQ(co_await throws.join(), std::nullopt);
  }());
}

TEST_F(SelectTest, AbortReachesATaskWaitingInSelect) {
  run_on(rt, []() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    auto t = spawn_task(ex, [rx = std::move(rx)]() mutable -> Awaitable<int> {
      // The abort has to reach both select operands, since neither the empty channel nor the
      // hour-long sleep would end on its own.
      auto r = co_await select(rx.receive(), sleep_for(3600s));
      co_return r.first ? 1 : 0;
    });
    EXPECT_FALSE(co_await t.wait_for(10ms));
    t.abort();
    EXPECT_TRUE(co_await t.wait_for(30s));
    EXPECT_EQ(t.take_result(), std::nullopt);
    EXPECT_TRUE(tx.is_closed());  // the aborted task dropped its receiver
  }());
}

TEST_F(SelectTest, BlockingWorkRunsOffTheWorkers) {
  run_on(rt, [](Runtime& rt) -> Awaitable<void> {
    auto caller = std::this_thread::get_id();
    // Without an executor argument, the job runs on a pool thread, not the worker running this
    // coroutine.
    auto where = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(where, caller);
    co_await run_blocking(rt.blocking_executor(), [] {});
    bool caught = false;
    try {
      // The job's exception is rethrown at the co_await.
      co_await run_blocking([]() -> int { throw std::runtime_error("blocking failed"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
  }(rt));
}

// A job that owns what it captured (the way the sign-in wait does) keeps it intact across the hop to
// the blocking pool; under ASan a closure destroyed twice fails this test.
TEST_F(SelectTest, BlockingWorkKeepsItsOwnedCaptures) {
  run_on(rt, [](Runtime& rt) -> Awaitable<void> {
    auto owned = std::make_shared<std::string>(300, 'p');
    auto job = [owned, path = std::filesystem::path("/a/b") / "c", text = std::string(200, 'x')] {
      return path.string() + text.substr(0, 3) + std::to_string(owned->size());
    };
    auto got = co_await run_blocking(rt.blocking_executor(), std::move(job));
    // The closure builds "/a/b" / "c" = "/a/b/c", then adds "xxx" and the owned string's size 300.
    EXPECT_EQ(got, "/a/b/cxxx300");
    // A count of 1 means every copy of the closure made for the hop, each holding owned, has been
    // destroyed.
    EXPECT_EQ(owned.use_count(), 1);
  }(rt));
}

}  // namespace
