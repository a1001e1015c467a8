// A session's working directory, in which the CLI runs and by which its history is found.
//
// Invariant: a SessionWorkdir owns its directory ("s-" and 16 random letters and digits, mode 0700,
// inside the provider's work base) and removes it with everything in it when destroyed; a moved-from
// value owns nothing. Removal errors are ignored.
#pragma once

#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

#include "runtime/io_error.hpp"

namespace korvel::launch::workdir {

class SessionWorkdir {
  std::string path_;  // a string, for an idle session's memory

  explicit SessionWorkdir(std::filesystem::path path) : path_(std::move(path).native()) {}

 public:
  // Creates the base (and its parents) if missing, then a fresh "s-" directory inside it. A failure
  // carries the system's error and its description.
  static boost::system::result<SessionWorkdir, runtime::IoError> create(const std::filesystem::path& base);

  SessionWorkdir(SessionWorkdir&& other) noexcept;
  SessionWorkdir& operator=(SessionWorkdir&& other) noexcept;
  SessionWorkdir(const SessionWorkdir&) = delete;
  SessionWorkdir& operator=(const SessionWorkdir&) = delete;
  ~SessionWorkdir();

  std::filesystem::path path() const { return path_; }
};

}  // namespace korvel::launch::workdir

namespace korvel::launch {
using workdir::SessionWorkdir;
}
