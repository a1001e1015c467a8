// The sign-in state and its flow: one Google sign-in attempt shared by the sign-in commands and the
// loopback listener. Delivery and cancellation race only through the flow's flags; the first wins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oauth/poison_mutex.hpp"

namespace korvel::oauth {

struct OauthCallback {
  std::string id_token;
  std::string state;
};

// Either the callback or a failure text ("cancelled", "access_denied", "oauth_error:...").
using OauthOutcome = std::variant<OauthCallback, std::string>;

// An unbounded channel of outcomes: the flow keeps the sending end for its whole life, the first wait
// takes the receiving end.
class OutcomeChannel {
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<OauthOutcome> queue_;  // guarded by m_
  bool receiver_alive_ = true;      // guarded by m_
  bool sender_alive_ = true;        // guarded by m_

 public:
  enum class Recv { value, closed, timed_out };
  void send(OauthOutcome o);  // dropped when the receiver is gone
  // Waits until a value, the sender's end, or the deadline (none: no deadline). A waiting value is
  // taken even when the deadline has passed.
  Recv receive(std::optional<std::chrono::steady_clock::time_point> deadline, OauthOutcome& out);
  void drop_receiver();
  void drop_sender();
};

// The receiving end; dropping it tells the channel.
class OutcomeReceiver {
  std::shared_ptr<OutcomeChannel> ch_;

 public:
  explicit OutcomeReceiver(std::shared_ptr<OutcomeChannel> ch) : ch_(std::move(ch)) {}
  OutcomeReceiver(const OutcomeReceiver&) = delete;
  OutcomeReceiver& operator=(const OutcomeReceiver&) = delete;
  ~OutcomeReceiver() { ch_->drop_receiver(); }
  OutcomeChannel& channel() { return *ch_; }
};

class OauthFlow {
  struct Flags {
    bool closed = false;
    bool delivered = false;
  };
  PoisonMutex flags_mutex_;
  Flags flags_;  // guarded by flags_mutex_
  std::shared_ptr<OutcomeChannel> channel_;  // the sending end, kept for the flow's life
  PoisonMutex receiver_mutex_;
  std::unique_ptr<OutcomeReceiver> receiver_;  // guarded by receiver_mutex_; taken by the first wait

 public:
  const std::string session_id;
  const std::string expected_state;
  const std::uint16_t port;

  OauthFlow(std::string session_id, std::string expected_state, std::uint16_t port);
  ~OauthFlow();
  OauthFlow(const OauthFlow&) = delete;
  OauthFlow& operator=(const OauthFlow&) = delete;

  void close();
  void cancel();
  bool deliver(OauthOutcome outcome);
  bool is_closed();

  // The receiving end, once; none when already taken or the slot's mutex is unusable.
  std::unique_ptr<OutcomeReceiver> take_receiver();

  // Whether the receiving end is still in its slot (no wait has started).
  bool has_receiver();

  // Ends a wait on the flow now, whatever the flags: an outcome already sent is still taken, else
  // the wait gives "cancelled". For exit, where no wait may outlive the program.
  void end_waits();

  // For tests: make the flags mutex unusable, as a holder that failed would.
  void poison_flags_for_test();
};

// The flows that waits are blocked on, current or not (a second wait on a flow takes it out of the
// state while the first still waits), so that exit reaches every one of them.
class WaitRegistry {
  std::mutex m_;
  std::vector<std::shared_ptr<OauthFlow>> flows_;  // guarded by m_; one entry per running wait
  bool closed_ = false;                             // guarded by m_

 public:
  // Records a wait on the flow; false once closed (the program is exiting).
  bool enter(std::shared_ptr<OauthFlow> flow);
  void leave(const OauthFlow& flow);
  // Refuses every later enter and gives the flows waited on now.
  std::vector<std::shared_ptr<OauthFlow>> close();
};

class OauthState {
 public:
  PoisonMutex mutex;
  std::shared_ptr<OauthFlow> current;  // guarded by mutex
  WaitRegistry waits;

  // Removes the current flow only if it is the one named.
  void clear_flow(std::string_view session_id);

  // At exit: cancels the current flow as desktop_oauth_cancel would, and ends every wait at once,
  // including waits on flows that are no longer current; a wait that starts later gives "cancelled".
  void shut_down();
};

}  // namespace korvel::oauth
