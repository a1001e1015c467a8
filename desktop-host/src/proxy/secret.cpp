/*
 * Creates the session secret file: it ensures the private directory, draws 32 random bytes,
 * hex-encodes them and writes them into a newly created file, and unlinks that file again if
 * setting its mode or writing fails.
 */
#include "proxy/secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/private_dir.hpp"

namespace korvel::proxy {

namespace {

namespace fs = std::filesystem;
using boost::system::error_code;

error_code last_error() { return error_code(errno, boost::system::system_category()); }

error_code write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write is retried, and a short write loops on with the bytes that remain.
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

boost::system::result<std::string> create_secret_file(const fs::path& directory, const fs::path& file) {
  if (auto ec = private_dir::create(directory)) return error_code(ec.value(), boost::system::system_category());

  std::array<std::uint8_t, 32> raw{};
  if (!bytes::random_fill(raw)) return last_error();
  std::string secret = bytes::hex_lower(raw);

  // O_EXCL makes an existing file an error, and O_NOFOLLOW refuses a symbolic link as the last
  // component. The umask may narrow 0600, which the fchmod below then sets explicitly.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  error_code ec;
  if (::fchmod(fd, 0600) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, secret);
  ::close(fd);
  if (ec) {
    ::unlink(file.c_str());
    return ec;
  }
  return secret;
}

}  // namespace korvel::proxy
