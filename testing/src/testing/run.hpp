// run_on: how a test runs a coroutine on a real run time and waits for its value; start_on: the
// same for a coroutine that runs on while the test goes on, its value taken later. A coroutine
// that has not finished within the bound ends the test program (it may still refer to the test's
// state, so the test cannot go on); the bound is well inside ctest's time-out, so the message is seen.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace korvel::testing {

// Long enough for a coroutine that starts and ends child processes on a loaded machine.
inline constexpr std::chrono::seconds kRunBound{100};

// A coroutine started by start_on.
template <class T>
class Started {
  std::future<T> done_;

 public:
  explicit Started(std::future<T> done) : done_(std::move(done)) {}

  // True once the coroutine has finished; it does not wait.
  bool finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Waits for the coroutine's value; an exception it threw is rethrown here.
  T get(std::chrono::seconds bound = kRunBound) {
    if (done_.wait_for(bound) != std::future_status::ready) {
      std::fprintf(stderr, "the test's coroutine did not finish within %lld s\n", static_cast<long long>(bound.count()));
      std::abort();
    }
    return done_.get();
  }
};

// Starts `op` (an awaitable, or a function object returning one) on `executor` (a strand for a
// fixture's coroutines) and returns at once.
template <class Executor, class Op>
auto start_on(const Executor& executor, Op&& op) {
  auto done = boost::asio::co_spawn(executor, std::forward<Op>(op), boost::asio::use_future);
  return Started<decltype(done.get())>(std::move(done));
}

template <class Op>
auto start_on(runtime::Runtime& rt, Op&& op) {
  return start_on(rt.executor(), std::forward<Op>(op));
}

// Runs `op` on `executor` and returns its value.
template <class Executor, class Op>
auto run_on(const Executor& executor, Op&& op, std::chrono::seconds bound = kRunBound) {
  return start_on(executor, std::forward<Op>(op)).get(bound);
}

template <class Op>
auto run_on(runtime::Runtime& rt, Op&& op, std::chrono::seconds bound = kRunBound) {
  return run_on(rt.executor(), std::forward<Op>(op), bound);
}

// Runs `op` on a run time of its own, ended before returning.
template <class Op>
auto run(Op&& op, std::chrono::seconds bound = kRunBound) {
  runtime::Runtime rt;
  return run_on(rt, std::forward<Op>(op), bound);
}

}  // namespace korvel::testing
