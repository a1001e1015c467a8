// The single-instance lock of one data folder: an advisory flock on "instance.lock" in it, taken
// before start-up clears what an earlier run left there, and held for the rest of the process.
//
// Invariants: the lock belongs to the one open file description of fd_, which is opened
// close-on-exec, so no child process carries it past its exec; it ends with the destructor or with
// the process (a holder that died never blocks a start). The file is never removed: a removed
// file would let two processes lock two different files of the same name.
#pragma once

#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

namespace korvel::main {

struct LockError {
  enum class Kind { held, unavailable } kind;
  std::string text;  // for unavailable: what failed, with the system's description
};
[[noreturn]] void throw_exception_from_error(const LockError& e, const boost::source_location& loc);

class InstanceLock {
  int fd_ = -1;

  explicit InstanceLock(int fd) : fd_(fd) {}

 public:
  // Creates the data folder if needed and locks its lock file without waiting.
  // held: another process holds it; unavailable: the folder or the file cannot be made or locked.
  static boost::system::result<InstanceLock, LockError> acquire(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();
};

}  // namespace korvel::main
