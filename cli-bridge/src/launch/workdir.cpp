/*
 * Creates and owns a session's private working directory. create makes the base through
 * private_dir::create, then draws random names until mkdir makes a new directory, and wraps its
 * path in a SessionWorkdir; the moves transfer the path string, and the destructor or move
 * assignment removes the owned tree.
 */
#include "launch/workdir.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/private_dir.hpp"

namespace korvel::launch::workdir {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// "s-" and 16 letters and digits drawn without bias (bytes of 248 and more are thrown away).
std::optional<std::string> random_name() {
  // Starts as 18 's' bytes so index 0 already holds the 's'; index 1 becomes '-'.
  std::string name(18, 's');
  name[1] = '-';
  std::size_t filled = 2;
  while (filled < name.size()) {
    std::array<std::uint8_t, 32> pool{};
    if (!bytes::random_fill(pool)) return std::nullopt;
    for (auto b : pool) {
      // 248 is 4 × 62, so b % 62 reaches each of the 62 characters from exactly four byte values;
      // a new pool is drawn if this one runs out.
      if (b < 248 && filled < name.size()) name[filled++] = kAlphabet[b % kAlphabet.size()];
    }
  }
  return name;
}

runtime::IoError errno_error() { return runtime::IoError::from({errno, boost::system::system_category()}); }

}  // namespace

boost::system::result<SessionWorkdir, runtime::IoError> SessionWorkdir::create(const std::filesystem::path& base) {
  if (auto ec = private_dir::create(base)) return runtime::IoError::from(boost::system::error_code(ec));
  for (;;) {
    auto name = random_name();
    if (!name) return runtime::IoError::from(boost::system::errc::make_error_code(boost::system::errc::io_error));
    auto path = base / *name;
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno_error();
    }
    // Exactly 0700 whatever the umask.
    if (::chmod(path.c_str(), 0700) != 0) {
      const auto chmod_error = errno_error();
      std::error_code ignored;
      // The just-made directory is removed so that a failed create leaves nothing behind.
      std::filesystem::remove(path, ignored);
      return chmod_error;
    }
    return SessionWorkdir(std::move(path));
  }
}

SessionWorkdir::SessionWorkdir(SessionWorkdir&& other) noexcept : path_(std::move(other.path_)) {
  // Clearing marks the source as owning nothing, so its destructor removes nothing.
  other.path_.clear();
}

SessionWorkdir& SessionWorkdir::operator=(SessionWorkdir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    // The directory owned so far is removed before the other's is taken over.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

SessionWorkdir::~SessionWorkdir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace korvel::launch::workdir
