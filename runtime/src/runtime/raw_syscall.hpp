// Plain system calls for code that runs where neither the C library's state nor a sanitizer's
// interceptors may be relied on: a vfork child before its exec. Only syscall(2) is entered, and
// the functions themselves are left uninstrumented. Internal to the runtime.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#define KORVEL_UNSANITIZED __attribute__((no_sanitize("address", "thread", "undefined")))

namespace korvel::runtime::raw {

// Each returns the system call's result, or -errno.
KORVEL_UNSANITIZED inline long call(long r) { return r < 0 ? -errno : r; }

KORVEL_UNSANITIZED inline long read(int fd, void* buf, std::size_t n) {
  for (;;) {
    long r = call(::syscall(SYS_read, fd, buf, n));
    if (r != -EINTR) return r;
  }
}

KORVEL_UNSANITIZED inline long write(int fd, const void* buf, std::size_t n) {
  for (;;) {
    long r = call(::syscall(SYS_write, fd, buf, n));
    if (r != -EINTR) return r;
  }
}

KORVEL_UNSANITIZED inline long close(int fd) { return call(::syscall(SYS_close, fd)); }

// Moves a descriptor that landed on 0, 1 or 2 above them (close-on-exec), so that a child's
// dup onto its standard streams can never replace it. -errno on failure (`fd` is then closed).
KORVEL_UNSANITIZED inline int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  long moved = call(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3));
  close(fd);
  return static_cast<int>(moved);
}

}  // namespace korvel::runtime::raw
