// Asynchronous mutex: lock() suspends the coroutine instead of blocking the thread; the lock is
// handed out in the order the waiters came (FIFO) and may be held across co_await.
//
// Invariants: state is shared by the mutex and its guards, so a Guard may outlive the AsyncMutex
// object. Unlocking hands the lock straight to the oldest waiter (it stays locked in between),
// so a later arrival can never overtake a waiter. A lock() abandoned while waiting (select,
// timeout, task abort) leaves the queue without taking the lock; one abandoned just after being
// handed the lock still returns its Guard, which unlocks when dropped.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/awaitable.hpp"
#include "runtime/wait_list.hpp"

namespace korvel::runtime {

namespace detail {
struct MutexState {
  std::mutex mutex;  // guards everything below
  bool locked = false;
  WaitList waiters;
};
}  // namespace detail

class AsyncMutex {
 public:
  // Proof of holding the lock; unlocks (hands on) when dropped. Move-only.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    // Releases the lock early; the guard is empty afterwards.
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits (FIFO) until the lock is ours.
  Awaitable<Guard> lock();
  // The lock if it is free now (never overtakes a waiter: fails while anyone waits).
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// A value behind an AsyncMutex: reach it only through the guard that lock() gives.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class Mutex;
    Guard(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace korvel::runtime
