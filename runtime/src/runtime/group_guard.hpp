// GroupGuard: a small process (a /bin/sh script), started once, that kills the process groups of
// this program's children when the program ends, however it ends. A parent-death signal reaches
// only the child itself; what the child started in its group would run on without the guard.
//
// Invariants: this process holds the only writing end of the guard's input pipe (close-on-exec,
// and every child closes its descriptors above 2). The guard holds nothing else: its output goes
// to the null device, its working directory is "/", it leads a session of its own (no terminal
// signal reaches it), it ignores the signals that ask a process to end, and it has no parent-death
// signal. It learns of a group when its leader has started and forgets it when the leader is
// reaped. At end of input (this process is gone, or the GroupGuard was dropped) it sends SIGKILL to every group it still knows,
// except one whose number now belongs to a process with another start time, and exits.
// Internal to the runtime: the ChildStarter's thread starts it and tells it of new groups; whoever
// reaps a group leader tells it to forget the group.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/start_plan.hpp"

namespace korvel::runtime::detail {

class GroupGuard {
 public:
  GroupGuard() = default;
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
  // Closes the guard's input, so the guard acts as it would at this process's end (the ChildStarter's
  // guard is never dropped).
  ~GroupGuard();

  // Starts the guard: it is this process's child, to be reaped should it end early. On failure
  // (error set) groups are killed by their owners only. Call once. SIGPIPE must be ignored by
  // then (start_child() sees to it).
  Started start();
  // The group led by `pgid`, whose leader started at `start_time`, is to be killed at the end.
  void watch(pid_t pgid, std::uint64_t start_time);
  // The group's leader has been reaped: the number may be reused from now on.
  void forget(pid_t pgid);

 private:
  void send(const std::string& line);

  std::atomic<int> input_{-1};  // the writing end, non-blocking; -1 until started
};

}  // namespace korvel::runtime::detail
