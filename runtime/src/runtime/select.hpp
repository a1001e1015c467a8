// "Whichever comes first" of two awaitables, a time bound on one, and a plain sleep.
//
// select(a, b) runs both operands on one strand of the caller's executor. When the first one
// finishes, the other is cancelled (terminal cancellation) and select waits for it to finish too,
// so nothing is left running. If the loser had already produced its value when the cancellation
// reached it (both finished at nearly the same time), that value is returned as well instead of
// being thrown away: a channel receive abandoned this way loses no item. Hence the result holds
// one or both values; handle every one that is present.
//
// Exceptions: if the first operand to finish threw, select rethrows that exception after the other
// has finished. Whatever the loser throws once cancelled (normally operation_aborted) is ignored.
// Operands that ignore cancellation (blocking work, a write in progress) delay select until done.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/awaitable.hpp"
#include "runtime/strand.hpp"
#include "runtime/wait_list.hpp"

namespace korvel::runtime {

// The outcome of select: the value of each operand that finished with one (at least one is set).
template <class A, class B>
struct Selected {
  std::optional<ValueOf<A>> first;   // the first operand's value, if it produced one
  std::optional<ValueOf<B>> second;  // the second operand's value, if it produced one
};

namespace detail {

// Runs `op` as the body of a co_spawn'ed coroutine, clearing the cancellation flag before it returns.
template <class T>
Awaitable<std::optional<ValueOf<T>>> as_optional(Awaitable<T> op) {
  std::optional<ValueOf<T>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      value.emplace();
    } else {
      value.emplace(co_await std::move(op));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (error) std::rethrow_exception(error);
  co_return value;
}

template <class A, class B>
struct SelectState {
  std::optional<ValueOf<A>> a;
  std::optional<ValueOf<B>> b;
  std::exception_ptr winner_error;
  int finished = 0;
  int winner = -1;
  boost::asio::cancellation_signal cancel_a;
  boost::asio::cancellation_signal cancel_b;
  boost::asio::any_completion_handler<void()> done;
  Executor done_ex;  // where `done` runs
};

// Shared by everything that can still end an operand: the start on the strand, then each operand's
// completion handler. `done` owns the waiting coroutine, whose frame owns the state that holds
// `done`, so only posting it breaks that circle. When the last holder goes while `done` is still
// there, the operands were destroyed unfinished (their execution context was torn down): `done` is
// then destroyed unrun, which frees the waiting coroutine's frames with the state.
template <class State>
class OperandsAlive {
  std::shared_ptr<State> st_;

 public:
  explicit OperandsAlive(std::shared_ptr<State> st) : st_(std::move(st)) {}
  OperandsAlive(const OperandsAlive&) = delete;
  OperandsAlive& operator=(const OperandsAlive&) = delete;
  ~OperandsAlive() {
    if (!st_->done) return;
    // Destroyed at scope end.
    auto orphan = std::move(st_->done);
  }
};

}  // namespace detail

template <class A, class B>
Awaitable<Selected<A, B>> select(Awaitable<A> a, Awaitable<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto strand = runtime::make_strand(ex);
  auto st = std::make_shared<detail::SelectState<A, B>>();

  // Runs on the strand: record the outcome of operand `index`, cancel the other on the first finish.
  auto finish = [st](int index, std::exception_ptr e, auto value, auto& slot_out) {
    if (value) slot_out = std::move(value);
    if (st->winner < 0) {
      st->winner = index;
      st->winner_error = e;
      (index == 0 ? st->cancel_b : st->cancel_a).emit(asio::cancellation_type::terminal);
    }
    if (++st->finished == 2 && st->done) {
      asio::post(st->done_ex, detail::BoundHandler<asio::any_completion_handler<void()>>(std::move(st->done)));
    }
  };

  auto init = [&](auto handler) {
    // Nothing else touches `st` until the operands start on the strand below.
    st->done_ex = Executor(asio::get_associated_executor(handler));
    asio::any_completion_handler<void()>(std::move(handler)).swap(st->done);
    // The caller's own cancellation (a task abort) cancels both operands.
    auto outer = st->done.get_cancellation_slot();
    if (outer.is_connected()) {
      outer.assign([st, strand](asio::cancellation_type t) {
        asio::dispatch(strand, [st, t] {
          if (st->finished == 2) return;
          st->cancel_a.emit(t);
          st->cancel_b.emit(t);
        });
      });
    }
    auto alive = std::make_shared<detail::OperandsAlive<detail::SelectState<A, B>>>(st);
    asio::dispatch(strand, [st, strand, finish, alive, a = std::move(a), b = std::move(b)]() mutable {
      asio::co_spawn(strand, detail::as_optional<A>(std::move(a)),
                     asio::bind_cancellation_slot(
                         st->cancel_a.slot(),
                         asio::bind_executor(strand, [st, finish, alive](std::exception_ptr e, auto v) {
                           finish(0, e, std::move(v), st->a);
                         })));
      asio::co_spawn(strand, detail::as_optional<B>(std::move(b)),
                     asio::bind_cancellation_slot(
                         st->cancel_b.slot(),
                         asio::bind_executor(strand, [st, finish, alive](std::exception_ptr e, auto v) {
                           finish(1, e, std::move(v), st->b);
                         })));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
      std::move(init), asio::use_awaitable_t<Executor>{});

  if (st->winner_error) std::rethrow_exception(st->winner_error);
  co_return Selected<A, B>{std::move(st->a), std::move(st->b)};
}

// Waits for the given time; throws operation_aborted when cancelled.
inline Awaitable<void> sleep_for(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable_t<Executor>{});
}

// Runs `op` for at most `limit`: its value, or std::nullopt when the time ran out first (the
// operation was then cancelled and has finished). A value that arrived together with the time-out
// is still returned.
template <class T>
Awaitable<std::optional<ValueOf<T>>> timeout(Awaitable<T> op, Duration limit) {
  auto r = co_await select(std::move(op), sleep_for(limit));
  co_return std::move(r.first);
}

}  // namespace korvel::runtime
