#include "runtime/child_starter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without extern "C".
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "runtime/group_record.hpp"
#include "runtime/raw_syscall.hpp"

namespace korvel::runtime::detail {

namespace {

constexpr auto kPidfd = static_cast<idtype_t>(3);  // P_PIDFD, missing from glibc's idtype_t

// Everything the vfork child reads, laid out by the parent beforehand.
struct ChildArgs {
  const char* const* programs;
  std::size_t program_count;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int stdio[3];
  bool new_process_group;
  bool new_session;
  bool die_with_parent;
  pid_t parent;
  int report;  // the pipe the child writes its errno to when a step fails (exec closes it)
};

[[noreturn]] KORVEL_UNSANITIZED void fail(int report, long err) {
  int e = static_cast<int>(-err);
  raw::write(report, &e, sizeof e);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

KORVEL_UNSANITIZED bool retry_next_program(long err) {
  switch (-err) {
    case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT: case EACCES: return true;
    default: return false;
  }
}

// The child between vfork and exec. It shares the parent's memory (the parent's thread is
// suspended until exec or exit), so it makes system calls only and writes nothing but its report.
[[noreturn]] KORVEL_UNSANITIZED void exec_child(const ChildArgs& a) {
  // Default dispositions for every signal: no handler of the parent may run here, and exec would
  // keep an ignored signal ignored. All signals stay blocked (start_process blocked them) until exec.
  // The kernel's sigaction starts with the handler; SIG_DFL, no flags and an empty mask are zeros.
  unsigned long dfl[4] = {0, 0, 0, 0};
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, 8);
  long r = 0;
  if (a.new_session && (r = raw::call(::syscall(SYS_setsid))) < 0) fail(a.report, r);
  if (!a.new_session && a.new_process_group && (r = raw::call(::syscall(SYS_setpgid, 0, 0))) < 0) fail(a.report, r);
  if (a.die_with_parent) {
    // Die with the thread that made us, which lives as long as the program. Had the program died
    // already, the signal would never come: the parent is then another process.
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != a.parent) ::syscall(SYS_exit_group, 127);
  }
  for (int target = 0; target < 3; ++target)
    if (a.stdio[target] >= 0 && (r = raw::call(::syscall(SYS_dup3, a.stdio[target], target, 0))) < 0) fail(a.report, r);
  if (a.cwd && (r = raw::call(::syscall(SYS_chdir, a.cwd))) < 0) fail(a.report, r);
  // Nothing but the three standard streams stays open (the report pipe until exec closes it).
  if (a.report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(a.report - 1), 0u);
  if ((r = raw::call(::syscall(SYS_close_range, static_cast<unsigned>(a.report + 1), ~0u, 0u))) < 0) fail(a.report, r);
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  // As a PATH search does: a missing candidate goes on to the next; a denied one too, but the
  // search then fails with EACCES; any other error ends it.
  long err = -ENOENT;
  bool denied = false;
  for (std::size_t i = 0; i < a.program_count; ++i) {
    err = raw::call(::syscall(SYS_execve, a.programs[i], a.argv, a.envp));
    if (!retry_next_program(err)) fail(a.report, err);
    if (err == -EACCES) denied = true;
  }
  fail(a.report, denied ? -EACCES : err);
}

void reap_now(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Started start_process(const StartPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Started{.error = errno};
  report[0] = raw::above_stdio(report[0]);
  report[1] = raw::above_stdio(report[1]);
  if (report[0] < 0 || report[1] < 0) {
    const int error = -(report[0] < 0 ? report[0] : report[1]);
    for (int fd : report)
      if (fd >= 0) ::close(fd);
    return Started{.error = error};
  }
  const ChildArgs args{plan.programs.data(), plan.programs.size(), plan.argv, plan.envp, plan.cwd,
                       {plan.stdio[0], plan.stdio[1], plan.stdio[2]}, plan.new_process_group, plan.new_session,
                       plan.die_with_parent, ::getpid(), report[1]};
  // No handler may run in the child, which shares this thread's memory until its exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(args);
  const int vfork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  int child_error = 0;
  ssize_t n;
  do {
    n = pid < 0 ? 0 : ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (pid < 0) return Started{.error = vfork_error};
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    reap_now(pid);
    return Started{.error = child_error};
  }
  int pidfd = ::pidfd_open(pid, 0);
  pidfd = pidfd < 0 ? -errno : raw::above_stdio(pidfd);
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    reap_now(pid);
    return Started{.error = -pidfd};
  }
  return Started{.pid = pid, .pidfd = pidfd};
}

ChildStarter& ChildStarter::instance() {
  static std::mutex mutex;
  static ChildStarter* current = nullptr;  // never deleted: its thread runs until the process ends
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(mutex);
  // A forked copy of this process has none of the original's threads.
  const pid_t self = ::getpid();
  if (!current || owner != self) {
    current = new ChildStarter();
    owner = self;
  }
  return *current;
}

ChildStarter::ChildStarter() {
  wake_fd_ = raw::above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd_ < 0) return;
  // A new thread inherits the creating thread's mask: start it with every signal blocked.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Started ChildStarter::start(const StartPlan& plan) {
  if (!thread_.joinable()) return Started{.error = EAGAIN};
  Job job{&plan, {}, false};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
  }
  wake();
  std::unique_lock<std::mutex> lock(mutex_);
  job_done_.wait(lock, [&] { return job.done; });
  return job.result;
}

void ChildStarter::reap(int pidfd, pid_t pid, bool group) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handed_over_.push_back(Unreaped{pidfd, pid, group});
  }
  wake();
}

void ChildStarter::reaped(pid_t pid, bool group) {
  if (group) guard_.forget(pid);
}

void ChildStarter::wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void ChildStarter::run() {
  std::vector<pollfd> fds;
  std::vector<Unreaped> still;
  for (;;) {
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const auto& w : waiting_) fds.push_back(pollfd{w.pidfd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // A pidfd turns readable when its process ends.
    still.clear();
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      const Unreaped& w = waiting_[i];
      siginfo_t info{};
      if (fds[i + 1].revents == 0 ||
          (::waitid(kPidfd, static_cast<id_t>(w.pidfd), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0)) {
        still.push_back(w);
        continue;
      }
      ::close(w.pidfd);
      reaped(w.pid, w.group);
    }
    waiting_.swap(still);
    if (!(fds[0].revents & POLLIN)) continue;
    std::uint64_t count;
    (void)!::read(wake_fd_, &count, sizeof count);
    std::vector<Job*> jobs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(jobs_);
      waiting_.insert(waiting_.end(), handed_over_.begin(), handed_over_.end());
      handed_over_.clear();
    }
    for (Job* job : jobs) {
      Started s = start_now(*job->plan);
      std::lock_guard<std::mutex> lock(mutex_);
      job->result = s;
      job->done = true;
    }
    if (!jobs.empty()) job_done_.notify_all();
  }
}

Started ChildStarter::start_now(const StartPlan& plan) {
  // With the first child of any kind, so that every descriptor the ChildStarter keeps exists from then on.
  if (!guard_tried_) {
    guard_tried_ = true;
    Started guard = guard_.start();
    if (!guard.error) waiting_.push_back(Unreaped{guard.pidfd, guard.pid, false});
  }
  Started s = start_process(plan);
  // The leader is unreaped, so the number is still its own when the guard is told.
  if (!s.error && plan.new_process_group)
    if (auto st = process_stat(s.pid)) guard_.watch(s.pid, st->start_time);
  return s;
}

}  // namespace korvel::runtime::detail
