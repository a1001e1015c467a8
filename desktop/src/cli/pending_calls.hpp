// PendingCalls: the tool calls waiting for the page's answer, keyed by (turn id, call id), each
// holding the one-shot sender that completes its relay future.
//
// Invariants: an entry exists exactly while its call waits; the mutex is held for one insert or one
// removal only, never while sending a value, emitting or waiting.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>
#include <boost/uuid/uuid.hpp>

#include "cli/error.hpp"
#include "relay/relay.hpp"
#include "runtime/oneshot.hpp"

namespace korvel::cli {

using ResultSender = runtime::OneshotSender<relay::ToolResult>;

class PendingCalls {
 public:
  using Key = std::pair<boost::uuids::uuid, std::string>;

  // Stores the sender; a sender already under the key is destroyed (its call then ends unanswered).
  void insert(Key key, ResultSender sender);
  // Removes the entry and returns its sender, if any.
  std::optional<ResultSender> remove(const Key& key);
  // Removes every entry of the turn: their calls end unanswered.
  void remove_turn(const boost::uuids::uuid& turn_id);
  // Completes the waiting call; "stale_call" when no call waits under the key.
  boost::system::result<void, CommandError> resolve(const boost::uuids::uuid& turn_id, const std::string& call_id,
                                                    bool ok, boost::json::value result);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<Key, ResultSender> entries_;  // guarded by m_
};

}  // namespace korvel::cli
