/*
 * Implements the table of waiting tool calls behind one mutex. insert stores a call's one-shot
 * sender, and remove and remove_turn take entries out. resolve first removes the entry and then
 * sends the answer, so the send runs after m_ is released.
 */
#include "cli/pending_calls.hpp"

namespace korvel::cli {

void PendingCalls::insert(Key key, ResultSender sender) {
  std::optional<ResultSender> replaced;  // destroyed after the unlock
  std::lock_guard lock(m_);
  auto [it, inserted] = entries_.try_emplace(std::move(key), std::move(sender));
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(sender);
  }
}

std::optional<ResultSender> PendingCalls::remove(const Key& key) {
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::optional<ResultSender> sender(std::move(it->second));
  entries_.erase(it);
  return sender;
}

void PendingCalls::remove_turn(const boost::uuids::uuid& turn_id) {
  std::vector<ResultSender> removed;  // destroyed after the unlock
  std::lock_guard lock(m_);
  // Keys sort by turn id first, and the empty call id sorts lowest, so lower_bound lands on the
  // turn's first entry and the loop walks that turn's contiguous run.
  auto it = entries_.lower_bound(Key{turn_id, std::string()});
  while (it != entries_.end() && it->first.first == turn_id) {
    removed.push_back(std::move(it->second));
    it = entries_.erase(it);
  }
}

boost::system::result<void, CommandError> PendingCalls::resolve(const boost::uuids::uuid& turn_id,
                                                                const std::string& call_id, bool ok,
                                                                boost::json::value result) {
  // remove releases m_ before it returns, so the send below runs unlocked.
  std::optional<ResultSender> sender = remove(Key{turn_id, call_id});
  if (!sender) return CommandError::literal("stale_call", "no such pending tool call");
  // A waiting side that has gone meanwhile simply loses the value.
  sender->send(relay::ToolResult(std::move(result), ok));
  return {};
}

std::size_t PendingCalls::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

}  // namespace korvel::cli
