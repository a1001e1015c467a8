/*
 * Implements the outcome channel and the flow's once-only delivery. A flow holds the sending end
 * of a shared channel and keeps the receiving end until the first wait takes it. deliver and
 * cancel close the flow under its flags mutex, so only the first of them sends anything. The state
 * and the wait registry let exit cancel the current flow and end every wait that is running.
 */
#include "oauth/state.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvel::oauth {

// Sends are dropped once the receiver is gone, so nothing accumulates after the wait has ended.
void OutcomeChannel::send(OauthOutcome o) {
  std::lock_guard lock(m_);
  if (!receiver_alive_) return;
  queue_.push_back(std::move(o));
  cv_.notify_all();
}

OutcomeChannel::Recv OutcomeChannel::receive(std::optional<std::chrono::steady_clock::time_point> deadline,
                                             OauthOutcome& out) {
  // The loop absorbs spurious wakeups, and the queue is checked before the sender flag, so a value
  // sent just before drop_sender is still taken.
  std::unique_lock lock(m_);
  for (;;) {
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      return Recv::value;
    }
    if (!sender_alive_) return Recv::closed;
    if (!deadline) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && queue_.empty() && sender_alive_) {
      return Recv::timed_out;
    }
  }
}

void OutcomeChannel::drop_receiver() {
  std::lock_guard lock(m_);
  receiver_alive_ = false;
  // Queued outcomes are discarded because nobody can receive them any more.
  queue_.clear();
}

void OutcomeChannel::drop_sender() {
  std::lock_guard lock(m_);
  sender_alive_ = false;
  cv_.notify_all();
}

OauthFlow::OauthFlow(std::string sid, std::string expected, std::uint16_t p)
    : channel_(std::make_shared<OutcomeChannel>()),
      receiver_(std::make_unique<OutcomeReceiver>(channel_)),
      session_id(std::move(sid)),
      expected_state(std::move(expected)),
      port(p) {}

// Dropping the sender wakes any waiting receive, which then returns closed once the queue is
// empty.
OauthFlow::~OauthFlow() { channel_->drop_sender(); }

void OauthFlow::close() {
  // Sets closed without sending anything, so a later cancel or deliver does nothing; if the mutex
  // is unusable, is_closed reports closed anyway.
  if (auto g = flags_mutex_.lock()) flags_.closed = true;
}

void OauthFlow::cancel() {
  auto g = flags_mutex_.lock();
  // Only the first of cancel and deliver acts; cancelling after a delivery, or a second time,
  // sends nothing.
  if (!g || flags_.closed || flags_.delivered) return;
  flags_.closed = true;
  channel_->send(std::string("cancelled"));
}

bool OauthFlow::deliver(OauthOutcome outcome) {
  auto g = flags_mutex_.lock();
  if (!g || flags_.closed || flags_.delivered) return false;
  flags_.closed = true;
  flags_.delivered = true;
  channel_->send(std::move(outcome));
  return true;
}

bool OauthFlow::is_closed() {
  auto g = flags_mutex_.lock();
  // An unusable flags mutex counts as closed, so the listener stops.
  return !g || flags_.closed;
}

std::unique_ptr<OutcomeReceiver> OauthFlow::take_receiver() {
  auto g = receiver_mutex_.lock();
  if (!g) return nullptr;
  // Moving leaves the slot null, so a second call returns nullptr.
  return std::move(receiver_);
}

bool OauthFlow::has_receiver() {
  auto g = receiver_mutex_.lock();
  return g && receiver_;
}

void OauthFlow::end_waits() { channel_->drop_sender(); }

void OauthFlow::poison_flags_for_test() {
  try {
    // The guard is released while the exception unwinds, as a failing holder's would be.
    auto g = flags_mutex_.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

void OauthState::clear_flow(std::string_view session_id) {
  auto g = mutex.lock();
  if (!g) return;
  if (current && current->session_id == session_id) current.reset();
}

void OauthState::shut_down() {
  std::shared_ptr<OauthFlow> flow;
  // The current flow is taken under the state mutex but cancelled after that mutex is released.
  if (auto g = mutex.lock()) flow = std::move(current);
  if (flow) flow->cancel();
  // Because close refuses later enters, a wait that starts after this point is not registered.
  for (auto& waited : waits.close()) {
    waited->cancel();
    waited->end_waits();
  }
}

bool WaitRegistry::enter(std::shared_ptr<OauthFlow> flow) {
  std::lock_guard lock(m_);
  if (closed_) return false;
  flows_.push_back(std::move(flow));
  return true;
}

void WaitRegistry::leave(const OauthFlow& flow) {
  std::lock_guard lock(m_);
  // Matches by address and erases a single entry, so another wait on the same flow stays recorded.
  auto it = std::find_if(flows_.begin(), flows_.end(), [&](const auto& f) { return f.get() == &flow; });
  if (it != flows_.end()) flows_.erase(it);
}

std::vector<std::shared_ptr<OauthFlow>> WaitRegistry::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  std::vector<std::shared_ptr<OauthFlow>> out;
  out.swap(flows_);
  return out;
}

}  // namespace korvel::oauth
