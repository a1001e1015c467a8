// CliProcess: the CLI process a session driver runs: the launch settings and environment it is
// started from, and at most one running ChildProcess.
//
// Invariants: replacing or dropping the held process kills its process group.
//
// The settings are kept packed, with their paths as plain strings, and made into a LaunchSpec for
// each start: a std::filesystem::path also holds the list of its components, several hundred bytes
// for each of a session's deep paths, which an idle session would carry for nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "launch/launch.hpp"
#include "runtime/awaitable.hpp"
#include "session/error.hpp"
#include "process/process.hpp"

namespace korvel::session {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

class CliProcess {
  std::unique_ptr<process::ChildProcess> child_;
  // The LaunchSpec's fields in their declaration order, each as its length (4 bytes; all ones for an
  // absent optional) and its bytes, paths in their native form: one buffer instead of eleven
  // members.
  std::string settings_;
  EnvPairs env_;

 public:
  CliProcess(launch::LaunchSpec spec, EnvPairs env);

  // The settings every start begins from.
  launch::LaunchSpec spec() const;

  // Starts the program with `args` in the working directory, with the environment and the
  // group record of the settings. The new process is not held yet.
  boost::system::result<process::ChildProcess, SessionError> spawn(const runtime::Executor& ex,
                                                                    std::vector<std::string> args) const;
  // Holds `child`; the process held before is dropped first, which kills its group.
  void hold(process::ChildProcess child);
  // Drops the held process without terminating it first; dropping kills its group.
  void drop() { child_.reset(); }

  // The next output line of the held process; none without one or at the end of its output.
  runtime::Awaitable<std::optional<std::string>> next_line();
  // Kills the held process's group and forgets the process.
  void terminate();
  std::string stderr_tail() const { return child_ ? child_->stderr_tail() : std::string(); }
  // Whether a process is held and has not ended.
  bool running() { return child_ && child_->is_running(); }
  process::ChildProcess* child() { return child_.get(); }
};

}  // namespace korvel::session
