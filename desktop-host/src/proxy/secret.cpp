#include "proxy/secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"

namespace korvel::proxy {

namespace {

namespace fs = std::filesystem;
using boost::system::error_code;

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// mkdir -p where only the directories made here get 0700 (chmod, so the umask cannot weaken it).
error_code make_private_dirs(const fs::path& directory) {
  std::vector<fs::path> missing;
  for (fs::path p = directory; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST && fs::is_directory(*it)) continue;  // made by someone else meanwhile
      return last_error();
    }
    if (::chmod(it->c_str(), 0700) != 0) return last_error();
  }
  return {};
}

error_code write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

boost::system::result<std::string> create_secret_file(const fs::path& directory, const fs::path& file) {
  if (auto ec = make_private_dirs(directory)) return ec;

  std::array<std::uint8_t, 32> raw{};
  if (!bytes::random_fill(raw)) return last_error();
  std::string secret = bytes::hex_lower(raw);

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
