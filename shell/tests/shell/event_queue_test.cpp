// Batches of events for the page: order, caps, and no event overtaking other work queued for the main
// thread. A small queue of functions stands in for the main thread's queue and is drained by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/event_queue.hpp"

using namespace korvel::shell;

namespace {

// Functions run in the order queued, numbered from 1 as the main thread's queue numbers them.
class FunctionQueue {
  std::mutex m_;
  std::deque<std::function<void()>> items_;  // guarded by m_
  std::uint64_t posted_ = 0;                 // guarded by m_

 public:
  std::uint64_t post(std::function<void()> fn) {
    std::lock_guard lock(m_);
    items_.push_back(std::move(fn));
    return ++posted_;
  }
  std::uint64_t last() {
    std::lock_guard lock(m_);
    return posted_;
  }
  // Runs one function; false when none is queued.
  bool run_one() {
    std::function<void()> fn;
    {
      std::lock_guard lock(m_);
      if (items_.empty()) return false;
      fn = std::move(items_.front());
      items_.pop_front();
    }
    fn();
    return true;
  }
  void drain() {
    while (run_one()) {
    }
  }
};

// The queue under test wired to a FunctionQueue; each flush hands its batch to on_batch.
struct Wired {
  FunctionQueue main;
  std::function<void(std::vector<EventQueue::Event>)> on_batch;
  EventQueue events;
  explicit Wired(EventQueue::Limits limits)
      : events([this] { return main.post([this] { on_batch(events.take()); }); }, [this] { return main.last(); },
               limits) {}
};

TEST(EventQueue, BatchesKeepTheOrderOfEverythingQueued) {
  // Ops: 'e' an event of 5 bytes (name "n", payload of 4), 'E' one of 21 bytes, 'm' another function
  // queued for the main thread, 'r' the main thread runs everything queued.
  struct Case {
    const char* name;
    EventQueue::Limits limits;
    const char* ops;
    const char* trace;  // what the main thread did, in order: "[i j]" a flush with its events, "m"
  } cases[] = {
      {"a burst is one batch", {}, "eeee r", "[0 1 2 3]"},
      {"other work splits the batch", {}, "e m e r", "[0] m [1]"},
      {"work between bursts", {}, "ee m ee m e r", "[0 1] m [2 3] m [4]"},
      {"an event after the flush ran starts a new batch", {}, "ee r e r", "[0 1] [2]"},
      {"events arriving while work waits", {}, "m ee r", "m [0 1]"},
      {"at most the event cap per batch", {3, 1 << 20}, "eeeeeee r", "[0 1 2] [3 4 5] [6]"},
      {"at most the byte cap per batch", {256, 10}, "eeeee r", "[0 1] [2 3] [4]"},
      {"an event over the byte cap goes alone", {256, 10}, "e E e r", "[0] [1] [2]"},
      {"full batches keep their place among other work", {2, 1 << 20}, "eee m e r", "[0 1] [2] m [3]"},
  };
  for (const auto& c : cases) {
    Wired w(c.limits);
    std::string trace;
    w.on_batch = [&](std::vector<EventQueue::Event> batch) {
      if (!trace.empty()) trace += " ";
      trace += "[";
      for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].name, "n") << c.name;
        trace += (i ? " " : "") + batch[i].payload.substr(0, batch[i].payload.find(' '));
      }
      trace += "]";
    };
    int next = 0;
    for (const char* op = c.ops; *op; ++op) {
      if (*op == 'e' || *op == 'E') {
        std::string payload = std::to_string(next++);
        payload.resize(*op == 'e' ? 4 : 20, ' ');
        w.events.push("n", std::move(payload));
      } else if (*op == 'm') {
        w.main.post([&] { trace += trace.empty() ? "m" : " m"; });
      } else if (*op == 'r') {
        w.main.drain();
      }
    }
    EXPECT_EQ(trace, c.trace) << c.name;
    EXPECT_TRUE(w.events.take().empty()) << c.name << ": a batch was left without its flush";
  }
}

TEST(EventQueue, ManySendersWhileTheMainThreadFlushes) {
  constexpr int kSenders = 4;
  constexpr int kEach = 20000;
  const EventQueue::Limits limits{64, 1 << 20};
  Wired w(limits);
  std::vector<int> next(kSenders, 0);
  int received = 0;
  bool in_order = true, within_cap = true;
  w.on_batch = [&](std::vector<EventQueue::Event> batch) {
    within_cap = within_cap && !batch.empty() && batch.size() <= limits.events;
    for (const auto& e : batch) {
      const int sender = e.name[0] - 'a';
      in_order = in_order && std::stoi(e.payload) == next[sender];
      ++next[sender];
      ++received;
    }
  };
  std::atomic<int> running = kSenders;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        w.events.push(std::string(1, static_cast<char>('a' + s)), std::to_string(i));
        if (i % 1000 == 0) w.main.post([] {});  // other work for the main thread now and then
      }
      --running;
    });
  while (running > 0)
    if (!w.main.run_one()) std::this_thread::yield();
  for (auto& t : senders) t.join();
  w.main.drain();
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(within_cap);
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kEach) << "sender " << s;
}

}  // namespace
