// Session: the bridge's record of one chat session with one coding-agent CLI. It starts turns
// through the provider's driver, turns the CLI's output lines into judged bridge events (parser,
// then lockdown policy), queues them, interrupts turns and stops an idle process.
//
// Invariants: used by one task (the session's actor) without a lock. The session owns its driver
// and with it any CLI process, killed with its group when the session is dropped. The queue holds
// only events of the running turn that have been judged and not yet handed out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "event/event.hpp"
#include "launch/launch.hpp"
#include "policy/policy.hpp"
#include "provider/provider.hpp"
#include "runtime/awaitable.hpp"
#include "session/driver.hpp"
#include "session/error.hpp"

namespace korvel::session {

// How long a Claude Code turn may go on after its interrupt request was written before the session
// ends it itself, killing the CLI's process group.
inline constexpr std::chrono::seconds kInterruptBound{5};

class Session {
  std::unique_ptr<Driver> driver_;
  policy::Policy policy_;
  std::optional<policy::Violation> violation_;
  // Judged events not yet handed out: queue_[head_] onwards. Lines are read only once it is empty,
  // so it holds one line's events at most; its memory goes when the turn ends.
  std::vector<event::BridgeEvent> queue_;
  std::size_t head_ = 0;
  std::vector<event::BridgeEvent> line_events_;  // one line's events before judging, memory kept
  runtime::Duration idle_timeout_;
  runtime::Duration interrupt_bound_;
  runtime::Clock::time_point last_activity_;
  // Set once the running turn's interrupt request was written: by then the turn has to have ended.
  // Cleared when the turn's TurnDone is handed out.
  std::optional<runtime::Clock::time_point> stop_by_;
  bool busy_ = false;
  bool tripped_ = false;

 public:
  // No process is started.
  Session(provider::Provider provider, launch::LaunchSpec spec, runtime::Duration idle_timeout, runtime::EnvList env,
          runtime::Duration interrupt_bound = kInterruptBound);

  // Starts a turn with the (already wrapped) turn text. TurnInProgress while a turn runs; any
  // driver failure leaves the session as it was.
  runtime::Awaitable<SessionResult> send_turn(std::string text);

  // The next judged event of the running turn; none when no turn is in progress. The turn ends
  // with the TurnDone it returns. Its only suspension is the wait for the CLI's next line, and it
  // may be abandoned there (cancelled, e.g. as the loser of runtime::select): a line taken before
  // the cancellation is parsed, judged and queued, then operation_aborted is thrown, so the next
  // call hands out everything in order.
  runtime::Awaitable<std::optional<event::BridgeEvent>> next_event();

  // The next judged event of the running turn when it can be had without waiting: already queued,
  // or parsed from an output line already read. None when next_event() would wait for the CLI, or
  // has an end to report; next_event() then goes on from where this stopped.
  std::optional<event::BridgeEvent> ready_event();

  // Asks the CLI to stop the running turn (nothing while idle, or when it was asked already); the Io
  // error of a failed write. A Claude Code turn that goes on for the interrupt bound after the request
  // was written is ended as stop_turn() ends it, and so is one whose output ends meanwhile.
  runtime::Awaitable<SessionResult> interrupt();

  // Ends the running turn at once for a CLI that cannot take the interrupt request (its input is not
  // read): kills its process group and queues TurnDone "interrupted" after the events already queued.
  // Nothing while idle.
  void stop_turn();

  // Stops the process of an idle session whose idle time-out has passed; whether it stopped one.
  bool reap_idle();

  // Passes one parsed event through the policy into the queue; a violation kills the process
  // group and ends the turn ("lockdown_failed" for an Init, else "turn_aborted_policy").
  void judge(event::BridgeEvent ev);

  // The error class of a CLI whose output ended without a turn-done event.
  std::string crash_reason() const;

 private:
  // Parses one output line and judges its events. A line whose handling throws gives no events (one
  // that tripped the policy keeps the trip's turn-done event); the turn goes on with the next line.
  void handle_line(std::string_view line) noexcept;
  // Empties the queue and gives its memory back.
  void drop_queue();

 public:

  // Takes out the violation that tripped the current turn, if any.
  std::optional<policy::Violation> take_violation();
  // Kills the CLI's process group (the actor's shutdown).
  void terminate() { driver_->terminate(); }
  // Whether a CLI process runs.
  bool cli_running() { return driver_->running(); }

  bool busy() const { return busy_; }
  bool tripped() const { return tripped_; }
  const std::optional<policy::Violation>& violation() const { return violation_; }
  runtime::Clock::time_point last_activity() const { return last_activity_; }
  const std::optional<std::string>& resume_id() const { return driver_->resume_id(); }
};

}  // namespace korvel::session
