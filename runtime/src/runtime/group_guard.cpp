#include "runtime/group_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "runtime/raw_syscall.hpp"

namespace korvel::runtime::detail {

namespace {

// Input lines: "+ <pgid> <start time>" watches a group, "- <pgid>" forgets it. A process that
// exists under a recorded number with another start time is someone else; a leader that is gone
// while the rest of its group lives on (its parent-death signal came first) still leaves a group
// to kill. Field 22 of /proc/<pid>/stat is the 20th after the parenthesised name.
constexpr const char* kScript = R"sh(trap '' HUP INT QUIT TERM USR1 USR2 ALRM PIPE
set -f
groups=
while read -r op pgid start; do
  case $pgid in ''|*[!0-9]*) continue ;; esac
  case $op in
    +) groups="$groups $pgid:$start" ;;
    -) kept=
       for g in $groups; do [ "${g%%:*}" = "$pgid" ] || kept="$kept $g"; done
       groups=$kept ;;
  esac
done
for g in $groups; do
  pgid=${g%%:*}
  if read -r stat < "/proc/$pgid/stat"; then
    set -- ${stat##*)}
    [ "${20}" = "${g#*:}" ] || continue
  fi
  kill -s KILL -- "-$pgid"
done
)sh";

}  // namespace

Started GroupGuard::start() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Started{.error = errno};
  const int read_end = raw::above_stdio(p[0]);
  const int write_end = raw::above_stdio(p[1]);
  const int null_dev = raw::above_stdio(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Started s{.error = EMFILE};
  if (read_end >= 0 && write_end >= 0 && null_dev >= 0) {
    char arg0[] = "korvel-guard", arg1[] = "-c", path_env[] = "PATH=/usr/bin:/bin";
    std::string script = kScript;
    char* argv[] = {arg0, arg1, script.data(), nullptr};
    char* envp[] = {path_env, nullptr};
    StartPlan plan;
    plan.programs = {"/bin/sh"};
    plan.argv = argv;
    plan.envp = envp;
    plan.cwd = "/";
    plan.stdio[0] = read_end;
    plan.stdio[1] = plan.stdio[2] = null_dev;
    plan.new_session = true;
    plan.die_with_parent = false;
    s = start_process(plan);
  }
  for (int fd : {read_end, null_dev})
    if (fd >= 0) ::close(fd);
  if (s.error) {
    if (write_end >= 0) ::close(write_end);
    return s;
  }
  ::fcntl(write_end, F_SETFL, O_NONBLOCK);
  input_.store(write_end);
  return s;
}

GroupGuard::~GroupGuard() {
  int fd = input_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void GroupGuard::send(const std::string& line) {
  int fd = input_.load();
  if (fd < 0) return;
  // One write of less than PIPE_BUF bytes never mixes with another. A full pipe or a guard that
  // is gone drops the line: nothing here may block.
  (void)!::write(fd, line.data(), line.size());
}

void GroupGuard::watch(pid_t pgid, std::uint64_t start_time) {
  send("+ " + std::to_string(pgid) + " " + std::to_string(start_time) + "\n");
}

void GroupGuard::forget(pid_t pgid) { send("- " + std::to_string(pgid) + "\n"); }

}  // namespace korvel::runtime::detail
