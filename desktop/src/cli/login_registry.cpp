#include "cli/login_registry.hpp"

namespace korvel::cli {

// std::mutex has no poisoned state: a holder that failed has released it on unwinding, so the
// registry stays usable, as it must.

void LoginRegistry::insert(const LoginId& id, LoginHandle handle) {
  std::lock_guard lock(m_);
  entries_.insert_or_assign(id, std::move(handle));
}

std::optional<LoginHandle> LoginRegistry::remove(const LoginId& id) {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  LoginHandle h = std::move(it->second);
  entries_.erase(it);
  return h;
}

bool LoginRegistry::contains(const LoginId& id) const {
  std::lock_guard lock(m_);
  return entries_.count(id) != 0;
}

std::size_t LoginRegistry::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

}  // namespace korvel::cli
