// GroupGuard: a small process, forked once, that kills the process groups of this program's
// children when the program ends, however it ends. A parent-death signal reaches only the child
// itself; what the child started in its group would run on without the guard.
//
// Invariants: this process holds the only other end of the guard's socket (close-on-exec, and
// every child closes its descriptors above 2). The guard holds nothing else: its standard streams
// are the null device, every other descriptor is closed, its working directory is "/", it leads a
// session of its own (no terminal signal reaches it) and it blocks every signal that can be
// blocked. It learns of a group when its leader has started and forgets it when the leader is
// reaped. At end of input (this process is gone) it sends SIGKILL to every group it still knows,
// except one whose number now belongs to a process with a different start time, and exits.
// Internal to the runtime; used by the Spawner's thread and by whoever reaps a child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace korvel::runtime::detail {

class GroupGuard {
 public:
  // Forks the guard; its pid (it is this process's child, to be reaped should it end early), or
  // none when it cannot be started (groups are then killed by their owners only). Call once, from
  // the Spawner's thread, whose signals are all blocked.
  std::optional<pid_t> start();
  bool started() const { return socket_.load() >= 0; }
  // The group led by `pgid`, whose leader started at `start_time`, is to be killed at the end.
  void watch(pid_t pgid, std::uint64_t start_time);
  // The group's leader has been reaped: the number may be reused from now on.
  void forget(pid_t pgid);

 private:
  void send(std::uint8_t op, pid_t pgid, std::uint64_t start_time);

  std::atomic<int> socket_{-1};  // this process's end; -1 until started
};

}  // namespace korvel::runtime::detail
