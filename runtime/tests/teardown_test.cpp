// Destroying a Runtime while coroutines are suspended in the run time's own waits (channel, mutex,
// one-shot, task join, select and timeout over them) frees their frames with every local, and a channel that outlives the
// Runtime is left with nothing to wake.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "testing/processes.hpp"

using namespace korvel::runtime;
using namespace std::chrono_literals;

namespace {

// Counts the coroutines that got as far as their last wait, and the frames destroyed since.
struct Counters {
  std::atomic<int> parked{0};
  std::atomic<int> freed{0};
};

// Lives in a coroutine frame: counts the frame's destruction.
struct FrameProbe {
  std::shared_ptr<Counters> c;
  explicit FrameProbe(std::shared_ptr<Counters> counters) : c(std::move(counters)) {}
  FrameProbe(FrameProbe&& o) noexcept : c(std::move(o.c)) {}
  ~FrameProbe() {
    if (c) ++c->freed;
  }
  void parking() const { ++c->parked; }
};

// Each body ends suspended for good, holding in its own frame what would wake it.
Awaitable<void> receive_own_channel(FrameProbe p) {
  auto [tx, rx] = channel<int>(1);
  p.parking();
  co_await rx.receive();
}

Awaitable<void> send_into_own_full_channel(FrameProbe p) {
  auto [tx, rx] = channel<int>(1);
  co_await tx.send(1);
  p.parking();
  co_await tx.send(2);
}

Awaitable<void> lock_own_mutex_twice(FrameProbe p) {
  AsyncMutex m;
  auto held = co_await m.lock();
  p.parking();
  co_await m.lock();
}

Awaitable<void> receive_own_oneshot(FrameProbe p) {
  auto [tx, rx] = oneshot<int>();
  p.parking();
  co_await rx.receive();
}

// Two frames: the joined task waits on its own channel, the joiner waits for the task.
Awaitable<void> join_a_stuck_task(FrameProbe p) {
  auto body = [q = FrameProbe(p.c)]() mutable { return receive_own_channel(std::move(q)); };
  auto inner = spawn_task(co_await boost::asio::this_coro::executor, std::move(body));
  p.parking();
  co_await inner.wait();
}

// select keeps the waiting coroutine's handler until both operands have ended: a channel receive
// (a run-time wait) against a sleep (an Asio timer).
Awaitable<void> select_own_channel_or_sleep(FrameProbe p) {
  auto [tx, rx] = channel<int>(1);
  p.parking();
  (void)co_await select(rx.receive(), sleep_for(1h));
}

// A time bound around a select of two run-time waits, as a watcher of a child and its output waits.
Awaitable<void> timeout_around_select(FrameProbe p) {
  auto [tx, rx] = channel<int>(1);
  auto [once_tx, once_rx] = oneshot<int>();
  p.parking();
  (void)co_await timeout(select(rx.receive(), once_rx.receive()), 1h);
}

struct Case {
  const char* name;
  std::function<Awaitable<void>(FrameProbe)> body;
  int frames;  // probes that the case puts into frames
};

const Case kCases[] = {
    {"channel receive", receive_own_channel, 1},
    {"bounded send", send_into_own_full_channel, 1},
    {"mutex lock", lock_own_mutex_twice, 1},
    {"one-shot receive", receive_own_oneshot, 1},
    {"task join", join_a_stuck_task, 2},
    {"select", select_own_channel_or_sleep, 1},
    {"timeout around select", timeout_around_select, 1},
};

// Waits (with a generous bound) until `n` coroutines have reached their last wait.
bool all_parked(const Counters& c, int n) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (c.parked.load() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RuntimeTeardown, FreesCoroutinesSuspendedInItsOwnWaits) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto counters = std::make_shared<Counters>();
    {
      Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 1}};
      // On a task's strand and on the bare executor: handlers of both kinds are freed.
      auto task = spawn_task(rt.executor(), [&c, p = FrameProbe(counters)]() mutable { return c.body(std::move(p)); });
      boost::asio::co_spawn(rt.executor(), c.body(FrameProbe(counters)), boost::asio::detached);
      ASSERT_TRUE(all_parked(*counters, 2 * c.frames));
      EXPECT_FALSE(task.is_finished());
    }
    EXPECT_EQ(counters->freed.load(), 2 * c.frames);
  }
}

// A channel whose sender the test keeps: the receiver's frame is freed with the Runtime, and the
// sender dropped afterwards finds no waiter to wake in the destroyed io_context.
TEST(RuntimeTeardown, ChannelOutlivingTheRuntimeWakesNothing) {
  auto counters = std::make_shared<Counters>();
  auto [tx, rx] = channel<int>(4);
  std::optional<Sender<int>> kept(std::move(tx));
  {
    Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 1}};
    auto task = spawn_task(rt.executor(), [r = std::move(rx), p = FrameProbe(counters)]() mutable -> Awaitable<void> {
      p.parking();
      co_await r.receive();
    });
    ASSERT_TRUE(all_parked(*counters, 1));
  }
  EXPECT_EQ(counters->freed.load(), 1);
  EXPECT_TRUE(kept->is_closed());  // the receiver went with its frame
  kept.reset();
}

// A Runtime destroyed with nothing suspended, and one stopped explicitly before its destruction.
TEST(RuntimeTeardown, StopThenDestroy) {
  auto counters = std::make_shared<Counters>();
  {
    Runtime rt{RuntimeOptions{.workers = 1, .blocking_threads = 1}};
    auto task = spawn_task(rt.executor(), [p = FrameProbe(counters)]() mutable { return receive_own_oneshot(std::move(p)); });
    ASSERT_TRUE(all_parked(*counters, 1));
    rt.stop();
    rt.stop();
  }
  EXPECT_EQ(counters->freed.load(), 1);
  { Runtime idle; }
}

}  // namespace
