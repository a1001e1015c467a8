// A list of suspended waiters for the run time's own synchronisation types (channels, mutex,
// one-shot, task join). Internal building block; not for direct use outside runtime/.
//
// Invariants: the list is guarded by a mutex that its owner holds around every call below except
// wait(), which takes it itself. A waiter is either queued (its handler is here, and it is
// registered with the ParkedWaiters of its executor's context) or out (its handler was moved out
// and posted exactly once, or taken by ParkedWaiters when the context is torn down). A cancellation
// that finds the waiter already out does nothing, so a wake-up is never lost.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/awaitable.hpp"
#include "runtime/parked_waiters.hpp"

namespace korvel::runtime::detail {

// Calls a type-erased handler once with bound arguments. Move-only on purpose: a copy of an
// any_completion_handler would silently wrap the handler in itself, so nothing may copy it.
template <class Handler, class... Args>
struct BoundHandler {
  Handler handler;
  std::tuple<Args...> args;
  BoundHandler(Handler h, Args... a) : handler(std::move(h)), args(std::move(a)...) {}
  BoundHandler(BoundHandler&&) noexcept = default;
  BoundHandler(const BoundHandler&) = delete;
  BoundHandler& operator=(const BoundHandler&) = delete;
  void operator()() {
    std::apply([this](auto&&... a) { std::move(handler)(std::move(a)...); }, std::move(args));
  }
};

class WaitList {
 public:
  using Handler = WaiterHandler;

  // Wakes every remaining waiter with operation_aborted, so no coroutine stays suspended forever.
  ~WaitList() {
    for (auto& w : waiters_) {
      w->queued = false;
      w->ticket.leave();
      complete(std::move(w->handler), w->work, boost::asio::error::operation_aborted);
    }
  }

  bool empty() const { return waiters_.empty(); }

  // Wakes the oldest waiter with success. Caller holds the owner's mutex.
  bool wake_one() {
    if (waiters_.empty()) return false;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued = false;
    w->ticket.leave();
    complete(std::move(w->handler), w->work, {});
    w->work = {};
    return true;
  }

  // Wakes every waiter with success. Caller holds the owner's mutex.
  void wake_all() {
    while (wake_one()) {
    }
  }

  // Suspends the calling coroutine until woken; throws system_error(operation_aborted) when cancelled.
  // `lock` must hold `mutex` on entry; it is released once the waiter is queued. `keep_alive` is
  // any shared owner of the list (held by the cancellation handler so the list outlives it).
  template <class Owner>
  static Awaitable<void> wait(std::unique_lock<std::mutex>& lock,
                                                   std::shared_ptr<Owner> keep_alive,
                                                   WaitList& list) {
    auto init = [&lock, keep_alive, &list](auto handler) mutable {
      auto w = std::make_shared<Waiter>();
      // Keep the waiter's executor busy while it sleeps, as an Asio operation would.
      w->work = boost::asio::prefer(Executor(boost::asio::get_associated_executor(handler)),
                                    boost::asio::execution::outstanding_work.tracked);
      Handler(std::move(handler)).swap(w->handler);
      // The wrapper puts its own cancellation state on the caller's slot; hook in behind it.
      auto slot = w->handler.get_cancellation_slot();
      if (slot.is_connected()) {
        slot.assign([w, keep_alive, &list](boost::asio::cancellation_type type) {
          if (type == boost::asio::cancellation_type::none) return;
          std::unique_lock<std::mutex> guard(keep_alive->mutex);
          if (!w->queued) return;
          w->queued = false;
          w->ticket.leave();
          list.waiters_.remove(w);
          auto h = std::move(w->handler);
          auto ex = std::move(w->work);
          w->work = {};
          guard.unlock();
          complete(std::move(h), ex, boost::asio::error::operation_aborted);
        });
      }
      w->owner = keep_alive;
      w->owner_mutex = &keep_alive->mutex;
      w->list = &list;
      w->queued = true;
      w->ticket = ParkedWaiters::park(w->work, w);
      list.waiters_.push_back(std::move(w));
      // Last step, touching nothing afterwards: once the mutex is free, another thread may wake the
      // waiter and resume the coroutine (whose frame holds `lock`) before this function returns.
      lock.release()->unlock();
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                         void(boost::system::error_code)>(
        std::move(init), boost::asio::use_awaitable_t<Executor>{});
  }

 private:
  struct Waiter final : Parked {
    Handler handler;
    Executor work;  // the waiter's executor, tracking outstanding work
    bool queued = false;
    // Where it waits, for detach(): the list, its owner and the owner's mutex.
    std::weak_ptr<void> owner;
    std::mutex* owner_mutex = nullptr;
    WaitList* list = nullptr;
    ParkedWaiters::Ticket ticket;

    // The context is being torn down: the handler leaves the list without being run.
    std::optional<DetachedWaiter> detach() override {
      auto keep = owner.lock();
      if (!keep) return std::nullopt;  // the list is gone: it completed its waiters itself
      std::lock_guard<std::mutex> guard(*owner_mutex);
      if (!queued) return std::nullopt;
      queued = false;
      ticket.leave();
      list->waiters_.remove_if([this](const std::shared_ptr<Waiter>& w) { return w.get() == this; });
      DetachedWaiter d{std::move(handler), std::move(work)};
      work = {};
      return d;
    }
  };

  // Runs the handler on its own executor, never inline (the caller holds a lock).
  static void complete(Handler h, const Executor& ex, boost::system::error_code ec) {
    if (!h) return;
    boost::asio::post(ex, BoundHandler<Handler, boost::system::error_code>(std::move(h), ec));
  }

  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace korvel::runtime::detail
