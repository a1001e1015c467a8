// The asynchronous run time: one io_context driven by a pool of worker threads, strands for tasks
// that own state, and a separate thread pool for blocking work that a coroutine can await.
//
// Invariants: a Runtime owns its threads. Its destructor (or stop()) stops the io_context, joins
// the workers, then stops and joins the blocking pool; work still queued is dropped, a blocking job
// already running is waited for (so every job there must be bounded, or ended by its owner before
// the stop), and every coroutine still suspended (in an Asio operation or in one of our channels,
// mutexes, one-shots or task joins) is destroyed with its frame when the Runtime is destroyed. At most one
// Runtime is "current" at a time (the most recently built one that is still alive); run_blocking()
// without a runtime argument uses it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/awaitable.hpp"

namespace korvel::runtime {

struct RuntimeOptions {
  std::size_t workers = 2;           // threads that run the io_context
  std::size_t blocking_threads = 4;  // threads of the blocking pool
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The io_context's executor (work posted here may run on any worker).
  Executor executor();
  // A new strand: handlers posted through it never run concurrently.
  Executor make_strand();
  // The blocking pool's executor.
  Executor blocking_executor();
  boost::asio::io_context& context() { return io_; }

  // Stops the io_context and joins every thread; idempotent. Must not be called from a worker.
  void stop();

  // The current run time, or nullptr.
  static Runtime* current();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  Runtime* previous_ = nullptr;
  bool stopped_ = false;
};

// Runs `fn()` on `pool` (a blocking-pool executor) and resumes the caller on its own executor
// with the result. Not cancellable: an aborted caller still waits for `fn` to return.
// Exceptions thrown by `fn` are rethrown in the caller.
template <class F>
Awaitable<std::invoke_result_t<F>> run_blocking(Executor pool, F fn) {
  using R = std::invoke_result_t<F>;
  // No cancellation slot: the blocking call cannot be stopped.
  auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                   boost::asio::use_awaitable_t<Executor>{});
  if constexpr (std::is_void_v<R>) {
    // The function is moved into the job's frame, so that what it captured is released on the pool
    // before the caller resumes (co_spawn destroys the job itself only after posting the result).
    auto job = [fn = std::move(fn)]() mutable -> Awaitable<void> {
      F f = std::move(fn);
      f();
      co_return;
    };
    co_await boost::asio::co_spawn(pool, std::move(job), std::move(token));
  } else {
    // Wrapped in optional because co_spawn needs a default-constructible result type.
    auto job = [fn = std::move(fn)]() mutable -> Awaitable<std::optional<R>> {
      std::optional<R> r;
      {
        F f = std::move(fn);
        r.emplace(f());
      }
      co_return r;
    };
    auto r = co_await boost::asio::co_spawn(pool, std::move(job), std::move(token));
    co_return std::move(*r);
  }
}

// The same on the current run time's blocking pool (a Runtime must exist).
template <class F>
Awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  return run_blocking(Runtime::current()->blocking_executor(), std::move(fn));
}

}  // namespace korvel::runtime
