#include "runtime/mutex.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace korvel::runtime {

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  std::lock_guard<std::mutex> lock(state->mutex);
  // Hand the lock on while still locked, so nobody can slip in between.
  if (!state->waiters.wake_one()) state->locked = false;
}

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->locked) {
    state->locked = true;
    co_return Guard(state);
  }
  co_await detail::WaitList::wait(lock, state, state->waiters);
  // Woken means the unlocking guard handed the lock to us.
  co_return Guard(state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

}  // namespace korvel::runtime
