/*
 * Keeps, per execution context, a map of weak pointers to parked waiters. park() registers a
 * waiter and returns a Ticket whose leave() removes it. abandon_all() or service shutdown detaches
 * every handler still parked and then destroys them.
 */
#include "runtime/parked_waiters.hpp"

#include <utility>
#include <vector>

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>

namespace korvel::runtime::detail {

void ParkedWaiters::Core::abandon() {
  std::unordered_map<Parked*, std::weak_ptr<Parked>> all;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The map is taken out under the lock, so no handler is detached or destroyed while the mutex
    // is held; leave() takes the same mutex.
    all.swap(waiters);
  }
  // Every handler comes out of its list before any is destroyed: destroying one frees a frame
  // whose destructors may wake or drop other waiters of these lists.
  std::vector<DetachedWaiter> taken;
  taken.reserve(all.size());
  for (auto& [key, weak] : all) {
    (void)key;
    // A waiter that has already died, or has nothing left to detach, is skipped.
    if (auto w = weak.lock())
      if (auto d = w->detach()) taken.push_back(std::move(*d));
  }
  all.clear();
  taken.clear();
}

void ParkedWaiters::Ticket::leave() {
  if (!core_) return;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->waiters.erase(key_);
  }
  core_.reset();
  key_ = nullptr;
}

ParkedWaiters::ParkedWaiters(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx), core_(std::make_shared<Core>()) {}

ParkedWaiters::Ticket ParkedWaiters::park(const Executor& ex, const std::shared_ptr<Parked>& w) {
  Ticket t;
  // A null executor yields an empty Ticket, whose leave() does nothing.
  if (!ex) return t;
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context_as<boost::asio::execution_context&>);
  auto& self = boost::asio::use_service<ParkedWaiters>(ctx);
  {
    std::lock_guard<std::mutex> lock(self.core_->mutex);
    self.core_->waiters.emplace(w.get(), w);
  }
  t.core_ = self.core_;
  t.key_ = w.get();
  return t;
}

void ParkedWaiters::abandon_all(boost::asio::execution_context& ctx) {
  if (!boost::asio::has_service<ParkedWaiters>(ctx)) return;
  boost::asio::use_service<ParkedWaiters>(ctx).core_->abandon();
}

void ParkedWaiters::shutdown() { core_->abandon(); }

}  // namespace korvel::runtime::detail
