#include "runtime/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without extern "C".
extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/raw_syscall.hpp"
#include "runtime/child_starter.hpp"

extern char** environ;

namespace korvel::runtime {

namespace {

constexpr auto kPidfd = static_cast<idtype_t>(3);  // P_PIDFD, missing from glibc's idtype_t

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// Holds what raw::above_stdio gave: a descriptor, or -errno.
boost::system::error_code hold_above_stdio(UniqueFd& into, int fd) {
  if (fd < 0) return errno_code(-fd);
  into.reset(fd);
  return {};
}

// Keeps pipe ends off 0..2 so that the child's dup onto its standard streams always clears
// close-on-exec and never replaces another of them.
boost::system::error_code make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno_code(errno);
  const auto read_error = hold_above_stdio(read_end, raw::above_stdio(p[0]));
  const auto write_error = hold_above_stdio(write_end, raw::above_stdio(p[1]));
  return read_error ? read_error : write_error;
}

// Writing to a pipe whose reader is gone must give EPIPE, not kill this process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  return s;
}

// The child's end of one standard stream: the pipe's end, the null device (opened here, as the
// child may not open files between vfork and exec), or -1 to inherit the parent's.
boost::system::error_code child_stdio(Stdio mode, int target, const UniqueFd& pipe_end, UniqueFd& null_dev,
                                      int& out) {
  switch (mode) {
    case Stdio::null: {
      int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return errno_code(errno);
      if (auto ec = hold_above_stdio(null_dev, raw::above_stdio(fd))) return ec;
      out = null_dev.get();
      return {};
    }
    case Stdio::pipe:
      out = pipe_end.get();
      return {};
    case Stdio::inherit:
      out = -1;
      return {};
  }
  return {};
}

// The paths to try for `program`: itself when it names a path, else each directory of the
// parent's PATH in order (an empty entry is the working directory).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* env_path = std::getenv("PATH");
  std::string_view path = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// A dropped child's pidfd, held until the child is reaped. Destroyed with the child unreaped (its
// run time ended first, and the wait's frame with it), it hands the child to the ChildStarter's thread,
// so that no zombie stays whatever happens to the run time.
class DroppedChild {
  UniqueFd pidfd_;
  pid_t pid_;
  bool group_;

 public:
  DroppedChild(UniqueFd pidfd, pid_t pid, bool group) : pidfd_(std::move(pidfd)), pid_(pid), group_(group) {}
  DroppedChild(DroppedChild&&) noexcept = default;
  DroppedChild& operator=(DroppedChild&&) = delete;
  ~DroppedChild() {
    if (pidfd_) detail::ChildStarter::instance().reap(pidfd_.release(), pid_, group_);
  }

  int pidfd() const { return pidfd_.get(); }

  // Reaps the child if it has ended; true once it is reaped. A failed query means there is no
  // child left to reap under this pidfd.
  bool try_reap() {
    siginfo_t info{};
    if (::waitid(kPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0)
      return false;
    pidfd_.reset();
    detail::ChildStarter::instance().reaped(pid_, group_);
    return true;
  }
};

// Reaps a dropped child on its run time: waits for its pidfd to turn readable, then waitid. The
// child is a parameter, so that a frame destroyed before it ever ran still hands the child over.
Awaitable<void> reap_when_ended(DroppedChild child) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  while (!child.try_reap()) {
    // Watch a duplicate, as wait() does: the watcher never owns the pidfd that waitid reads.
    int dup = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) co_return;
    boost::asio::posix::stream_descriptor watch(ex, dup);
    auto [ec] = co_await watch.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                          boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
    if (ec) co_return;
  }
}

}  // namespace

EnvList current_environment() {
  EnvList env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

Child::Child(Executor ex, pid_t pid, int pidfd, bool group, bool kill_on_drop)
    : ex_(std::move(ex)), pid_(pid), pidfd_(pidfd), group_(group), kill_on_drop_(kill_on_drop) {}

Child::~Child() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!pidfd_) return;
  auto now = try_wait();
  if (now && *now) return;  // reaped just now
  if (kill_on_drop_) {
    if (group_)
      kill_group();
    else
      kill();
  }
  boost::asio::co_spawn(ex_, reap_when_ended(DroppedChild(std::move(pidfd_), pid_, group_)), boost::asio::detached);
}

std::optional<boost::asio::posix::stream_descriptor> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<boost::asio::posix::stream_descriptor> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<boost::asio::posix::stream_descriptor> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

boost::system::result<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(status_);
  if (!pidfd_) return IoError::from(errno_code(ECHILD));
  siginfo_t info{};
  if (::waitid(kPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0)
    return IoError::from(errno_code(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = status_of(info);
  pidfd_.reset();
  detail::ChildStarter::instance().reaped(pid_, group_);
  return std::optional<ExitStatus>(status_);
}

Awaitable<boost::system::result<ExitStatus, IoError>> Child::wait() {
  for (;;) {
    auto now = try_wait();
    if (!now) co_return now.error();
    if (*now) co_return **now;
    auto ended_now = co_await ended();
    if (!ended_now) co_return ended_now.error();
  }
}

Awaitable<boost::system::result<void, IoError>> Child::ended() {
  if (status_) co_return boost::system::result<void, IoError>{};
  if (!pidfd_) co_return IoError::from(errno_code(ECHILD));
  // A pidfd turns readable when the process ends, reaped or not. Watch a duplicate so that the
  // watcher never owns (or makes non-blocking) our own descriptor.
  int dup = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) co_return IoError::from(errno_code(errno));
  boost::asio::posix::stream_descriptor watch(ex_, dup);
  auto [ec] = co_await watch.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                        boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return IoError::from(ec);
  co_return boost::system::result<void, IoError>{};
}

boost::system::error_code Child::kill() {
  if (!pidfd_) return {};
  if (::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0) return errno_code(errno);
  return {};
}

boost::system::error_code Child::kill_group() {
  if (!group_) return kill();
  if (!pidfd_) return {};
  // The unreaped leader keeps the group id from being reused, so this cannot hit a stranger.
  if (::kill(-pid_, SIGKILL) != 0) return errno_code(errno);
  return {};
}

boost::system::result<Child, IoError> start_child(const Executor& ex, const ChildOptions& o) {
  ignore_sigpipe_once();
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, null_in, null_out, null_err;
  if (o.stdin_mode == Stdio::pipe)
    if (auto ec = make_pipe(in_r, in_w)) return IoError::from(ec);
  if (o.stdout_mode == Stdio::pipe)
    if (auto ec = make_pipe(out_r, out_w)) return IoError::from(ec);
  if (o.stderr_mode == Stdio::pipe)
    if (auto ec = make_pipe(err_r, err_w)) return IoError::from(ec);

  detail::StartPlan plan;
  if (auto ec = child_stdio(o.stdin_mode, 0, in_r, null_in, plan.stdio[0])) return IoError::from(ec);
  if (auto ec = child_stdio(o.stdout_mode, 1, out_w, null_out, plan.stdio[1])) return IoError::from(ec);
  if (auto ec = child_stdio(o.stderr_mode, 2, err_w, null_err, plan.stdio[2])) return IoError::from(ec);

  std::vector<std::string> env_strings;
  env_strings.reserve(o.env.size());
  for (auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = o.program;
  std::vector<std::string> arg_strings = o.args;
  std::vector<char*> argv{prog.data()};
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::vector<std::string> candidates = exec_candidates(o.program);
  if (candidates.empty()) return IoError::from(errno_code(ENOENT));
  for (const auto& c : candidates) plan.programs.push_back(c.c_str());
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = o.cwd ? o.cwd->c_str() : nullptr;
  plan.new_process_group = o.new_process_group;

  const detail::Started started = detail::ChildStarter::instance().start(plan);
  if (started.error) return IoError::from(errno_code(started.error));
  Child child(ex, started.pid, started.pidfd, o.new_process_group, o.kill_on_drop);
  if (in_w) child.stdin_.emplace(ex, in_w.release());
  if (out_r) child.stdout_.emplace(ex, out_r.release());
  if (err_r) child.stderr_.emplace(ex, err_r.release());
  return child;
}

}  // namespace korvel::runtime
