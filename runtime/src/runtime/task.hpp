// Task handles: a coroutine spawned on a strand of its own that can be aborted and joined,
// with or without a time bound.
//
// Invariants: the task's state is shared by the handle and the running coroutine. Dropping the
// handle detaches the task (it keeps running); call abort() first to stop it. abort() is
// thread-safe and idempotent: it delivers terminal cancellation to the task's current wait, so the
// coroutine unwinds with operation_aborted at its next suspension point. A task's result is kept
// until taken by join() or take_result().
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/awaitable.hpp"
#include "runtime/select.hpp"
#include "runtime/strand.hpp"
#include "runtime/wait_list.hpp"

namespace korvel::runtime {

namespace detail {

template <class T>
struct TaskState {
  explicit TaskState(Executor s) : strand(std::move(s)) {}
  Executor strand;
  boost::asio::cancellation_signal cancel;  // used on the strand only
  std::mutex mutex;                         // guards everything below
  bool finished = false;
  bool failed = false;  // ended by an exception (including an abort)
  std::optional<ValueOf<T>> result;
  WaitList waiters;
};

// Owns the callable in its own frame, so its captures are destroyed when the body ends, before
// the task counts as finished.
template <class T, class F>
Awaitable<std::optional<ValueOf<T>>> run_task_body(F make) {
  co_return co_await as_optional<T>(make());
}

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;

  // Requests terminal cancellation of the task. Does nothing once it has finished.
  void abort() const {
    if (!state_) return;
    auto st = state_;
    boost::asio::post(st->strand, [st] {
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->finished) return;
      }
      st->cancel.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->finished;
  }

  // Waits until the task has finished (normally, by an exception, or aborted).
  Awaitable<void> wait() const {
    auto st = state_;
    if (!st) co_return;
    for (;;) {
      std::unique_lock<std::mutex> lock(st->mutex);
      if (st->finished) co_return;
      co_await detail::WaitList::wait(lock, st, st->waiters);
    }
  }

  // Waits at most `limit`; true when the task has finished by then.
  Awaitable<bool> wait_for(Duration limit) const {
    auto done = co_await timeout(wait(), limit);
    co_return done.has_value() || is_finished();
  }

  // The task's value once it has finished normally; std::nullopt while running, after an
  // exception or abort, or once taken.
  std::optional<ValueOf<T>> take_result() {
    if (!state_) return std::nullopt;
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto r = std::move(state_->result);
    state_->result.reset();
    return r;
  }

  // wait() then take_result().
  Awaitable<std::optional<ValueOf<T>>> join() {
    co_await wait();
    co_return take_result();
  }

  // Waits at most `limit`; if the task is still running then, aborts it and waits for it to end.
  // Returns true when it finished by itself within the limit.
  Awaitable<bool> join_or_abort(Duration limit) {
    bool finished = co_await wait_for(limit);
    if (finished) co_return true;
    abort();
    co_await wait();
    co_return false;
  }

  // Made by spawn_task().
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// `ex` itself when it is a strand, else a new strand of it.
inline Executor as_strand(const Executor& ex) {
  namespace asio = boost::asio;
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<Executor>;
  if (ex.target<IoStrand>() || ex.target<AnyStrand>()) return ex;
  return runtime::make_strand(ex);
}

// The same on `strand` itself, which must be a strand (or an executor whose handlers never run
// concurrently): the task then shares it with the other coroutines there, so a hand-off between
// them needs no wake-up of another thread.
template <class F>
auto spawn_task_on(const Executor& strand, F&& make) -> Task<typename std::invoke_result_t<F>::value_type> {
  namespace asio = boost::asio;
  using T = typename std::invoke_result_t<F>::value_type;
  auto st = std::make_shared<detail::TaskState<T>>(strand);
  asio::co_spawn(strand, detail::run_task_body<T>(std::decay_t<F>(std::forward<F>(make))),
                 asio::bind_cancellation_slot(
                     st->cancel.slot(),
                     asio::bind_executor(strand, [st](std::exception_ptr e, std::optional<ValueOf<T>> v) {
                       std::lock_guard<std::mutex> lock(st->mutex);
                       st->finished = true;
                       st->failed = e != nullptr;
                       if (!e) st->result = std::move(v);
                       st->waiters.wake_all();
                     })));
  return Task<T>(st);
}

// Starts `make()` (a callable returning Awaitable<T>; kept alive for the whole run, so a lambda's
// captures stay valid, and destroyed before the task counts as finished) on a new strand of `ex`.
// Exceptions end the task without a value.
template <class F>
auto spawn_task(const Executor& ex, F&& make) -> Task<typename std::invoke_result_t<F>::value_type> {
  return spawn_task_on(runtime::make_strand(ex), std::forward<F>(make));
}

}  // namespace korvel::runtime
