// A plain mutex that becomes unusable when a holder fails (leaves by an exception) while holding it;
// later lockers learn that instead of working on state that may be half-changed.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace korvel::oauth {

class PoisonMutex {
  std::mutex m_;
  bool poisoned_ = false;  // guarded by m_

 public:
  class Guard {
    PoisonMutex* owner_;
    int exceptions_at_lock_;

   public:
    explicit Guard(PoisonMutex& m) : owner_(&m), exceptions_at_lock_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_), exceptions_at_lock_(o.exceptions_at_lock_) { o.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_ = true;
      owner_->m_.unlock();
    }
  };

  // The guard, or none when an earlier holder failed.
  std::optional<Guard> lock() {
    m_.lock();
    if (poisoned_) {
      m_.unlock();
      return std::nullopt;
    }
    return std::optional<Guard>(std::in_place, *this);
  }
};

}  // namespace korvel::oauth
