// One-shot channel: one value from one sender to one receiver; the receiver learns when the
// sender was dropped without sending.
//
// Invariants: the value lives in a State shared by the two ends. Dropping the sender unsent
// makes receive() return std::nullopt; dropping the receiver makes send() fail (returns false)
// and drops a value already sent. Thread-safe. receive() may be abandoned at its wait (select,
// timeout, task abort) without losing the value: it stays for the next receive().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/awaitable.hpp"
#include "runtime/channel.hpp"
#include "runtime/wait_list.hpp"

namespace korvel::runtime {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;  // guards everything below
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; returns false (value dropped) if the receiver is gone. Only the first
  // call can succeed: the sender is spent afterwards.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return true;
  }

  // True once the receiver is gone (a send would fail).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value; std::nullopt when the sender was dropped unsent (or the value was taken already).
  Awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (state->value) {
        std::optional<T> v(std::move(state->value));
        state->value.reset();
        co_return v;
      }
      if (!state->sender_alive) co_return std::nullopt;
      co_await detail::WaitList::wait(lock, state, state->waiters);
    }
  }

  // The value if it has been sent; std::nullopt otherwise.
  std::optional<T> try_receive() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::optional<T> v(std::move(state_->value));
    state_->value.reset();
    return v;
  }

  // True when the sender is gone, sent or unsent.
  bool sender_gone() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->sender_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->value);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace korvel::runtime
