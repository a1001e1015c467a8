// Child processes: optional new process group, piped or null standard streams, an explicit
// environment and working directory, exit awaited through a pidfd, and kill of the child or of its
// whole group.
//
// Invariants: a Child owns its pidfd and the parent's ends of its pipes (a moved-from Child owns
// nothing, and its drop does nothing). Every child is started by one thread that lives as long as
// this process (vfork, then exec) and dies with this process: its parent-death signal is SIGKILL,
// and when it leads a group of its own, a guard process kills that group too when this process
// ends, however it ends. Every child is reaped: by wait()/try_wait(),
// or, when the Child is dropped before that, on its executor once the child ends (an async wait on
// its pidfd, then waitid), after it has been killed (kill_on_drop, default true) or left running;
// should the run time end before the child does, the starting thread reaps it instead. A Child
// must not outlive the run time of its executor. All descriptors the parent creates are
// close-on-exec, and every descriptor above 2 is closed in the child, so the child inherits nothing
// but its three standard streams. Every signal's disposition is reset to default in the child, and
// its signal mask is empty.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/result.hpp>

#include "runtime/awaitable.hpp"
#include "runtime/io_error.hpp"
#include "runtime/unique_fd.hpp"

namespace korvel::runtime {

enum class Stdio {
  null,     // the null device
  pipe,     // a pipe whose parent end the Child holds
  inherit,  // the parent's own stream
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct ChildOptions {
  std::string program;            // path; a name without "/" is looked up in the parent's PATH
  std::vector<std::string> args;  // argv[1...]; argv[0] is `program`
  EnvList env;                    // the child's whole environment, in order
  std::optional<std::string> cwd; // working directory; none keeps the parent's
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  bool new_process_group = false;  // child leads a new group (pgid = pid)
  bool kill_on_drop = true;        // SIGKILL the child (its group too when it leads one) when dropped unreaped
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

// The current environment of this process as (name, value) pairs, in environ's order.
EnvList current_environment();

class Child {
  Executor ex_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;  // none once reaped or moved from
  bool group_ = false;
  bool kill_on_drop_ = true;
  std::optional<ExitStatus> status_;
  std::optional<boost::asio::posix::stream_descriptor> stdin_, stdout_, stderr_;

 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The child's process group when it leads one of its own.
  std::optional<pid_t> pgid() const { return group_ ? std::optional<pid_t>(pid_) : std::nullopt; }

  // The parent's pipe ends (present only for Stdio::pipe, and until taken).
  std::optional<boost::asio::posix::stream_descriptor> take_stdin();
  std::optional<boost::asio::posix::stream_descriptor> take_stdout();
  std::optional<boost::asio::posix::stream_descriptor> take_stderr();

  // Waits for the child to end and reaps it. Cancellable (the child is then left as it is).
  Awaitable<boost::system::result<ExitStatus, IoError>> wait();
  // Waits for the child to end without reaping it, so that its pid (and the id of the group it
  // leads) stays reserved and kill_group() still reaches the rest of the group. Cancellable.
  Awaitable<boost::system::result<void, IoError>> ended();
  // Reaps the child if it has ended; std::nullopt while it runs. An error when the query fails.
  boost::system::result<std::optional<ExitStatus>, IoError> try_wait();
  // The status once reaped.
  std::optional<ExitStatus> status() const { return status_; }

  // SIGKILL to the child only; nothing (success) once it is reaped.
  boost::system::error_code kill();
  // SIGKILL to the child's whole group (falls back to the child alone when it leads no group);
  // nothing once it is reaped.
  boost::system::error_code kill_group();

 private:
  friend boost::system::result<Child, IoError> start_child(const Executor&, const ChildOptions&);
  Child(Executor ex, pid_t pid, int pidfd, bool group, bool kill_on_drop);
};

// Starts the child. The error is the operating system's start error unchanged (for example
// no_such_file_or_directory for a missing program or working directory, permission_denied).
boost::system::result<Child, IoError> start_child(const Executor& ex, const ChildOptions& options);

}  // namespace korvel::runtime
