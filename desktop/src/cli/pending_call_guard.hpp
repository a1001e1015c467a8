// PendingCallGuard: held by a waiting tool call; its destruction removes the entry under its key,
// whichever sender it holds then, so an abandoned call never leaves an entry behind.
#pragma once

#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "cli/pending_calls.hpp"

namespace korvel::cli {

class PendingCallGuard {
 public:
  PendingCallGuard(boost::uuids::uuid turn_id, std::string call_id, std::shared_ptr<PendingCalls> pending)
      : turn_id_(turn_id), call_id_(std::move(call_id)), pending_(std::move(pending)) {}
  PendingCallGuard(const PendingCallGuard&) = delete;
  PendingCallGuard& operator=(const PendingCallGuard&) = delete;
  ~PendingCallGuard() {
    if (pending_) pending_->remove(PendingCalls::Key{turn_id_, call_id_});
  }

 private:
  boost::uuids::uuid turn_id_;
  std::string call_id_;
  std::shared_ptr<PendingCalls> pending_;
};

}  // namespace korvel::cli
