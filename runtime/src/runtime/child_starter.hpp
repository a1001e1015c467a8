// ChildStarter: the one thread that starts every child of this process, and reaps the dropped children
// whose run time ended before they did. A child's parent-death signal follows the thread that created
// it, not the process, so that thread must live as long as the process: it starts on first use
// and is never stopped (the process's exit ends it).
//
// Invariants: the ChildStarter is never destroyed, and a process made by fork() gets a ChildStarter of its
// own. Its thread blocks every signal, so no handler runs on it or in a vfork child that shares
// its memory. Every child it starts has SIGKILL as its parent-death signal, and the group guard
// watches the group of every child that leads one until the child is reaped (by its owner or by
// this thread). Internal to the runtime; start_child() and Child are its users.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/group_guard.hpp"
#include "runtime/start_plan.hpp"

namespace korvel::runtime::detail {

class ChildStarter {
 public:
  static ChildStarter& instance();

  // Starts the child on the ChildStarter's thread; the caller waits for the outcome.
  Started start(const StartPlan& plan);
  // Takes over the pidfd of an unreaped child: closed once the child has ended and been reaped.
  void reap(int pidfd, pid_t pid, bool group);
  // A child has been reaped by its owner.
  void reaped(pid_t pid, bool group);

 private:
  struct Job {
    const StartPlan* plan;
    Started result;
    bool done = false;
  };
  struct Unreaped {
    int pidfd;
    pid_t pid;
    bool group;
  };

  ChildStarter();
  void run();
  Started start_now(const StartPlan& plan);
  void wake();

  std::mutex mutex_;  // guards jobs_ and handed_over_, and each Job's result and done flag
  std::condition_variable job_done_;
  std::vector<Job*> jobs_;
  std::vector<Unreaped> handed_over_;
  int wake_fd_ = -1;               // eventfd: work is waiting
  std::vector<Unreaped> waiting_;  // the thread's own: children being watched until they end
  GroupGuard guard_;
  bool guard_tried_ = false;       // the thread's own
  std::thread thread_;
};

}  // namespace korvel::runtime::detail
