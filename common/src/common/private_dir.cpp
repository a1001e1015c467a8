/*
 * Makes folders that only their owner can enter. create walks up from the target and collects each
 * level that does not exist yet, then makes them outermost first, each with mkdir and then chmod,
 * because mkdir's mode is narrowed by the umask. restrict changes only a real folder, which lstat
 * tells apart from a link.
 */
#include "common/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace korvel::private_dir {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::error_code create(const fs::path& directory) {
  std::vector<fs::path> missing;
  for (fs::path p = directory; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    // The root is its own parent, so this check ends the walk when even the root is missing.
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

std::error_code restrict(const fs::path& directory) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if ((st.st_mode & 07777) == 0700) return {};
  if (::chmod(directory.c_str(), 0700) != 0) return last_error();
  return {};
}

}  // namespace korvel::private_dir
