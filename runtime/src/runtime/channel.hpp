// Multi-sender, single-receiver channels between tasks: bounded (senders wait for room) or unbounded.
//
// Invariants: the queue lives in a State shared by every Sender copy and the one Receiver. When the
// last Sender is gone the receiver drains what is queued and then gets std::nullopt ("closed").
// When the Receiver is gone (or closed) every send fails and the queued items are dropped.
// Thread-safe: senders and the receiver may run on any threads.
//
// Cancellation: receive() and a waiting send() may be abandoned at their wait (for example as the
// loser of runtime::select or by runtime::timeout); an abandoned receive takes no item, so no item
// is lost. A cancelled coroutine throws boost::system::system_error(operation_aborted) out of the
// wait, which the select/timeout/task machinery absorbs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/awaitable.hpp"
#include "runtime/wait_list.hpp"

namespace korvel::runtime {

namespace detail {

// A FIFO queue that allocates nothing until its first value: a std::deque takes a block as soon as
// it is made, and most channels of an idle session never carry a value. The values sit in two
// vectors, taken from one while the other is filled, so that a steady stream reuses their room
// instead of allocating a block for every few values. A taken value's moved-from shell stays until
// its vector has been taken through.
template <class T>
class LazyQueue {
  struct Store {
    std::vector<T> out;  // taken from out[head] on
    std::size_t head = 0;
    std::vector<T> in;  // the newer values, after all of out
  };
  // Room kept once the queue is empty; more is given back, so that a burst does not hold its peak.
  static constexpr std::size_t kKeptBytes = 64 * 1024;
  std::unique_ptr<Store> q_;

 public:
  std::size_t size() const { return q_ ? q_->out.size() - q_->head + q_->in.size() : 0; }
  bool empty() const { return size() == 0; }
  void push_back(T v) {
    if (!q_) q_ = std::make_unique<Store>();
    q_->in.push_back(std::move(v));
  }
  // Not empty.
  T& front() {
    Store& s = *q_;
    if (s.head == s.out.size()) {
      s.out.clear();
      s.head = 0;
      s.out.swap(s.in);
    }
    return s.out[s.head];
  }
  // Not empty.
  void pop_front() {
    front();
    Store& s = *q_;
    if (++s.head < s.out.size() || !s.in.empty()) return;
    if ((s.out.capacity() + s.in.capacity()) * sizeof(T) > kKeptBytes) {
      q_.reset();
      return;
    }
    s.out.clear();
    s.head = 0;
  }
  void swap(LazyQueue& o) noexcept { q_.swap(o.q_); }
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap), wake_mark(capacity / 2) {}
  std::mutex mutex;  // guards everything below
  LazyQueue<T> queue;
  std::size_t capacity;
  // A sender waiting for room is woken once the queue has drained to this many values, not at
  // every value taken: a producer that outruns its consumer then hands over a run of values per
  // wake-up instead of one.
  std::size_t wake_mark;
  std::size_t senders = 1;
  bool receiver_open = true;
  WaitList receiver_waiters;  // at most the one receiver
  WaitList sender_waiters;    // senders waiting for room, oldest first

  // After a value was taken: room for a waiting sender once the queue is down to the mark.
  void taken() {
    if (queue.size() <= wake_mark) sender_waiters.wake_one();
  }
};


}  // namespace detail

template <class T>
class Receiver;

enum class TrySend {
  sent,
  full,    // bounded channel at capacity: nothing was queued
  closed,  // the receiver is gone: nothing was queued
};

// The sending side; copy it to get more senders. Dropping the last copy closes the channel.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) { add_ref(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      release();
      state_ = o.state_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value, waiting while a bounded channel is full. Returns false (value dropped)
  // once the receiver is gone.
  Awaitable<bool> send(T value) const {
    auto state = state_;
    for (;;) {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (!state->receiver_open) co_return false;
      if (state->queue.size() < state->capacity) {
        state->queue.push_back(std::move(value));
        state->receiver_waiters.wake_one();
        co_return true;
      }
      co_await detail::WaitList::wait(lock, state, state->sender_waiters);
    }
  }

  // Queues the value without waiting (for code outside coroutines; an unbounded channel is never full).
  TrySend try_send(T value) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->receiver_open) return TrySend::closed;
    if (state_->queue.size() >= state_->capacity) return TrySend::full;
    state_->queue.push_back(std::move(value));
    state_->receiver_waiters.wake_one();
    return TrySend::sent;
  }

  // Queues the values in order without waiting, as many as there is room for, under one lock and
  // with at most one wake-up of the receiver; those queued are moved out and erased from the
  // front of `values`. How many were queued (0 once the receiver is gone).
  std::size_t try_send_all(std::vector<T>& values) const {
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->receiver_open) return 0;
      const std::size_t room = state_->capacity - state_->queue.size();
      n = std::min(room, values.size());
      for (std::size_t i = 0; i < n; ++i) state_->queue.push_back(std::move(values[i]));
      if (n) state_->receiver_waiters.wake_one();
    }
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // True once the receiver is gone or closed (a send would fail).
  bool is_closed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->receiver_open;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void add_ref() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (--state_->senders == 0) state_->receiver_waiters.wake_all();
    // state_ itself is released by the member's destructor or assignment.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving side. Dropping it makes every later send fail.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value in send order; std::nullopt once every sender is gone and the queue is drained.
  Awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (!state->queue.empty()) {
        std::optional<T> v(std::move(state->queue.front()));
        state->queue.pop_front();
        state->taken();
        co_return v;
      }
      if (state->senders == 0 || !state->receiver_open) co_return std::nullopt;
      co_await detail::WaitList::wait(lock, state, state->receiver_waiters);
    }
  }

  // The next value if one is queued now.
  std::optional<T> try_receive() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->taken();
    return v;
  }

  // True when receive() would finish without waiting: a value is queued, or the channel is closed.
  // Takes nothing, so a caller can see that a receive it has pending is about to finish.
  bool ready() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->queue.empty() || state_->senders == 0 || !state_->receiver_open;
  }

  // True when every sender is gone (queued values may still be waiting to be received).
  bool senders_gone() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->senders == 0;
  }

  // Refuses further sends and drops what is queued; receive() then returns std::nullopt.
  void close() {
    if (!state_) return;
    detail::LazyQueue<T> dropped;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receiver_open = false;
    dropped.swap(state_->queue);
    state_->sender_waiters.wake_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel: at most `capacity` values queued (0 counts as 1); send() waits for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// An unbounded channel: send() and try_send() never wait and fail only when the receiver is gone.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace korvel::runtime
