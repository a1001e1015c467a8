// Driver: runs one session's coding-agent CLI. What both CLIs share lives here: the session's launch
// spec and environment that every start is built from, the one running child, its output lines and
// stderr tail, and the identifier the next start resumes (the LaunchSpec's resume_id). ClaudeDriver and
// CodexDriver add how a turn is delivered, interrupted and parsed.
//
// Invariants: a driver holds at most one child; replacing or dropping it kills the old process group.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "event/event.hpp"
#include "launch/launch.hpp"
#include "process/child_process.hpp"
#include "provider/provider.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/child.hpp"
#include "session/error.hpp"

namespace korvel::session {

// A started CLI child, not yet held by its driver, or why it did not start.
using StartResult = boost::system::result<process::ChildProcess, SessionError>;

class Driver {
 protected:
  launch::LaunchSpec spec_;  // its resume_id is the one the next start resumes
  runtime::EnvList env_;
  std::unique_ptr<process::ChildProcess> child_;

  Driver(launch::LaunchSpec spec, runtime::EnvList env);
  // Starts the program with `args` in the session's working directory, with the environment and, in
  // the run directory, the group record. The new child is not held yet.
  StartResult start(const runtime::Executor& ex, std::vector<std::string> args) const;
  // Holds `child`; the child held before is dropped first, which kills its group.
  void hold(process::ChildProcess child);

 public:
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  virtual ~Driver() = default;

  // Delivers one turn's text to the CLI, starting it as the provider needs.
  virtual runtime::Awaitable<SessionResult> send_turn(std::string text) = 0;
  // Asks the CLI to stop the running turn, as the provider allows.
  virtual runtime::Awaitable<SessionResult> interrupt() = 0;
  // Whether interrupt() ends the turn by itself (the child is killed), rather than asking the CLI to.
  virtual bool interrupt_ends_turn() const = 0;
  // Parses one output line into `out` (emptied first), following the conversation it reports.
  virtual void parse_line(std::string_view line, std::vector<event::BridgeEvent>& out) = 0;
  // True once after interrupt() killed the turn's child, which is then dropped with its unread output.
  virtual bool take_interrupted() { return false; }

  // The next output line of the child; none without one or at the end of its output.
  runtime::Awaitable<std::optional<std::string>> next_line();
  // The next output line when one is at hand now, as a view valid until the next call on the driver.
  std::optional<std::string_view> try_next_line_view();
  // Kills the child's process group and drops the child; no process is left.
  void terminate();
  // The child's stderr tail, or the empty string without a child.
  std::string stderr_tail() const { return child_ ? child_->stderr_tail() : std::string(); }
  // Whether a child is held and has not ended.
  bool running() { return child_ && child_->is_running(); }
  // The identifier the next start resumes: the latest conversation (Claude Code) or the thread of
  // the latest turn that ended without error (Codex); else the one the session opened with.
  const std::optional<std::string>& resume_id() const { return spec_.resume_id; }
};

// The driver of `provider`, with no process started.
std::unique_ptr<Driver> make_driver(provider::Provider provider, launch::LaunchSpec spec, runtime::EnvList env);

}  // namespace korvel::session
