// Starting one child process: vfork, then in the child (which shares our memory until its exec)
// only system calls: default signal dispositions, a new group or session, the parent-death
// signal, the standard streams, the working directory, every other descriptor closed, an empty
// signal mask, exec. Internal to the runtime: the ChildStarter's thread is the only caller, as a
// parent-death signal follows the thread that made the child.
#pragma once

#include <sys/types.h>

#include <vector>

namespace korvel::runtime::detail {

// What to start, ready for the vfork child (nothing in it allocates).
struct StartPlan {
  std::vector<const char*> programs;  // tried with execve in order (several for a PATH search)
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;          // none: the parent's
  int stdio[3] = {-1, -1, -1};        // the descriptor (above 2) to become 0, 1, 2; -1 inherits
  bool new_process_group = false;     // the child leads a new group
  bool new_session = false;           // the child leads a new session (and group)
  bool die_with_parent = true;        // SIGKILL when the starting thread ends
};

struct Started {
  pid_t pid = -1;
  int pidfd = -1;  // close-on-exec, above 2
  int error = 0;   // errno of the step that failed (start, group, stdio, directory, exec); 0 on success
};

// Blocks the calling thread's signals for the duration (a vfork child shares its handlers' memory).
Started start_process(const StartPlan& plan);

}  // namespace korvel::runtime::detail
