// The CLI sign-in registry: the sign-ins that the page started and has not cancelled yet.
//
// Invariants: an entry is added by start_login and removed only by cancel_login; a watcher
// that ends leaves its entry in place. The mutex is held only for one insert or one removal, never
// across a wait or a process start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <boost/uuid/uuid.hpp>

#include "runtime/task.hpp"

namespace korvel::cli {

using LoginId = boost::uuids::uuid;

// One sign-in: the child's process id (also its process group id) and the watcher task.
struct LoginHandle {
  std::optional<std::uint32_t> pid;
  runtime::Task<void> watcher;
};

class LoginRegistry {
  mutable std::mutex m_;
  std::map<LoginId, LoginHandle> entries_;  // guarded by m_

 public:
  void insert(const LoginId& id, LoginHandle handle);
  // Takes the entry out; none for an identifier that was never issued or is already removed.
  std::optional<LoginHandle> remove(const LoginId& id);
  bool contains(const LoginId& id) const;
  std::size_t size() const;
};

}  // namespace korvel::cli
