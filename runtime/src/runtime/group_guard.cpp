#include "runtime/group_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/group_record.hpp"
#include "runtime/raw_syscall.hpp"

namespace korvel::runtime::detail {

namespace {

// One message: op (byte 0), pgid (bytes 4-7) and start time (bytes 8-15), little-endian. The
// socket keeps message boundaries, so every read is one whole message.
constexpr std::size_t kMessageBytes = 16;
constexpr std::uint8_t kWatch = 1;
constexpr std::uint8_t kForget = 2;
// More groups than this at one time are not guarded (their owners still kill them).
constexpr std::size_t kMaxGroups = 4096;

struct Entry {
  pid_t pgid;  // 0: a free slot
  std::uint64_t start_time;
};

// The guard process's table: a copy made by the fork, used only there.
Entry g_groups[kMaxGroups];

KORVEL_UNSANITIZED std::uint64_t get_le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

KORVEL_UNSANITIZED void apply(const unsigned char* m) {
  const pid_t pgid = static_cast<pid_t>(get_le(m + 4, 4));
  const std::uint64_t start = get_le(m + 8, 8);
  if (pgid <= 1) return;
  for (auto& e : g_groups) {
    if (m[0] == kWatch && e.pgid == 0) {
      e = Entry{pgid, start};
      return;
    }
    if (m[0] == kForget && e.pgid == pgid) {
      e.pgid = 0;
      return;
    }
  }
}

KORVEL_UNSANITIZED [[noreturn]] void guard_main(int in) {
  ::syscall(SYS_setsid);
  ::syscall(SYS_prctl, PR_SET_NAME, "korvel-guard", 0, 0, 0);
  ::syscall(SYS_chdir, "/");
  long null = raw::call(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC));
  for (int target = 0; target < 3; ++target)
    if (null >= 0 && null != target) ::syscall(SYS_dup3, static_cast<int>(null), target, 0);
  if (in > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(in - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(in + 1), ~0u, 0u);

  unsigned char m[kMessageBytes];
  for (;;) {
    long n = raw::read(in, m, sizeof m);
    if (n <= 0) break;  // end of input: the program is gone
    if (n == static_cast<long>(sizeof m)) apply(m);
  }
  for (const auto& e : g_groups) {
    if (e.pgid == 0) continue;
    // The leader may be gone already (its parent-death signal, then init's reaping) while the
    // rest of the group lives on: only a leader that is there with another start time, a new
    // process that reuses the number, forbids the kill.
    ProcessStat st;
    if (read_process_stat(e.pgid, st) && st.start_time != e.start_time) continue;
    ::syscall(SYS_kill, -e.pgid, SIGKILL);
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace

std::optional<pid_t> GroupGuard::start() {
  int s[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) != 0) return std::nullopt;
  s[0] = raw::above_stdio(s[0]);
  s[1] = raw::above_stdio(s[1]);
  if (s[0] < 0 || s[1] < 0) {
    if (s[0] >= 0) ::close(s[0]);
    if (s[1] >= 0) ::close(s[1]);
    return std::nullopt;
  }
  // _Fork runs no fork handlers: the guard touches nothing but system calls.
  pid_t pid = ::_Fork();
  if (pid == 0) {
    raw::close(s[1]);
    guard_main(s[0]);
  }
  ::close(s[0]);
  if (pid < 0) {
    ::close(s[1]);
    return std::nullopt;
  }
  socket_.store(s[1]);
  return pid;
}

void GroupGuard::send(std::uint8_t op, pid_t pgid, std::uint64_t start_time) {
  int fd = socket_.load();
  if (fd < 0) return;
  unsigned char m[kMessageBytes] = {};
  m[0] = op;
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(pgid) >> (8 * i));
  for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<unsigned char>(start_time >> (8 * i));
  // A full socket or a guard that is gone drops the message; nothing here may block or raise SIGPIPE.
  (void)::send(fd, m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void GroupGuard::watch(pid_t pgid, std::uint64_t start_time) { send(kWatch, pgid, start_time); }

void GroupGuard::forget(pid_t pgid) { send(kForget, pgid, 0); }

}  // namespace korvel::runtime::detail
