// run_on: how a test runs a coroutine on a real run time and waits for its value. A coroutine that
// has not finished within the bound ends the test program (it may still refer to the test's state,
// so the test cannot go on); the bound is well inside ctest's time-out, so the message is seen.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace korvel::test {

// Long enough for a coroutine that starts and ends child processes on a loaded machine.
inline constexpr std::chrono::seconds kRunBound{100};

// Runs `op` (an awaitable, or a function object returning one) on `executor` (a strand for a
// fixture's coroutines) and returns its value; an exception it throws is rethrown here.
template <class Executor, class Op>
auto run_on(const Executor& executor, Op&& op, std::chrono::seconds bound = kRunBound) {
  auto done = boost::asio::co_spawn(executor, std::forward<Op>(op), boost::asio::use_future);
  if (done.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "the test's coroutine did not finish within %lld s\n", static_cast<long long>(bound.count()));
    std::abort();
  }
  return done.get();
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

}  // namespace korvel::test
