/*
 * Acquires the single-instance lock. It makes the data folder owner-only, opens or creates
 * instance.lock in it, and takes an exclusive flock without waiting. A failure is reported as held
 * or unavailable. The destructor closes the descriptor, which releases the lock.
 */
#include "main/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/private_dir.hpp"

namespace korvel::main {

// Lets result::value() on a failed acquire throw a runtime_error carrying the error's text.
void throw_exception_from_error(const LockError& e, const boost::source_location&) { throw std::runtime_error(e.text); }

boost::system::result<InstanceLock, LockError> InstanceLock::acquire(const std::filesystem::path& data_dir) {
  using Kind = LockError::Kind;
  // The data folder holds the session folders and secrets: owner-only, also when an older run made it.
  std::error_code ec = private_dir::create(data_dir);
  if (!ec) ec = private_dir::restrict(data_dir);
  if (ec) return LockError{Kind::unavailable, "cannot create " + data_dir.string() + ": " + ec.message()};
  const std::filesystem::path file = data_dir / "instance.lock";
  // O_NOFOLLOW refuses a symlink at the lock path, and read-only access is enough for flock.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return LockError{Kind::unavailable, "cannot open " + file.string() + ": " + std::strerror(err)};
  }
  // Wrapped before locking, so every failure return below closes the descriptor.
  InstanceLock lock(fd);
  int rc;
  // A signal-interrupted flock is retried and never reported as a failure.
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock;
  const int err = errno;
  // EWOULDBLOCK means another open description holds the lock, which is the only case reported as
  // held.
  if (err == EWOULDBLOCK) return LockError{Kind::held, file.string()};
  return LockError{Kind::unavailable, "cannot lock " + file.string() + ": " + std::strerror(err)};
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvel::main
