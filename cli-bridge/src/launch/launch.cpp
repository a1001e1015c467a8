/*
 * Implements the checks and file writes the CLI builders share: error names, model-name and
 * resume-id validation, and owner-only file writing. valid_model and valid_session_id are pure
 * string checks; write_private_file does the open, write and close steps, and
 * write_mcp_config_file and write_instructions_file each write one fixed file name inside a given
 * directory through it, the first after rendering its text with claude::mcp_config_json.
 */
#include "launch/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include "launch/claude.hpp"

namespace korvel::launch {

namespace {

// Words that, passed where a model name goes, would switch a lockdown flag off.
constexpr std::array<std::string_view, 9> kReservedModelWords = {
    "--bare",
    "--dangerously-skip-permissions",
    "--dangerously-bypass-approvals-and-sandbox",
    "--always-approve",
    "--yolo",
    "--full-auto",
    "bypassPermissions",
    "danger-full-access",
    "--add-dir",
};

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads errno at the call, so callers capture the error before close can overwrite errno.
runtime::IoError last_error() { return runtime::IoError::from({errno, boost::system::system_category()}); }

}  // namespace

std::string_view to_string(LaunchError e) {
  switch (e) {
    case LaunchError::InvalidModel: return "invalid model name";
    case LaunchError::InvalidSessionId: return "invalid session id";
    case LaunchError::MissingPrompt: return "missing prompt";
    case LaunchError::InvalidPath: return "invalid path";
  }
  return "invalid path";
}

void throw_exception_from_error(LaunchError e, const boost::source_location&) {
  throw std::runtime_error(std::string(to_string(e)));
}

bool valid_model(std::string_view name) {
  // The first byte must be a letter or digit, so a name starting with '-' or '.' is refused before
  // the character scan.
  if (name.empty() || name.size() > 64 || !ascii_alnum(name.front())) return false;
  constexpr std::string_view extra = "._:/[]-";
  bool chars_ok = std::all_of(name.begin() + 1, name.end(),
                              [&](char c) { return ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
  if (!chars_ok) return false;
  // Exact match only: a reserved word that passes the character check, such as danger-full-access,
  // is still refused.
  return std::find(kReservedModelWords.begin(), kReservedModelWords.end(), name) == kReservedModelWords.end();
}

bool valid_session_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens at indexes 8, 13, 18 and 23 give the 8-4-4-4-12 grouping; every other index must be
    // a hex digit.
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !hex_digit(id[i])) return false;
  }
  return true;
}

boost::system::result<void, runtime::IoError> write_private_file(const std::filesystem::path& path,
                                                                 std::string_view bytes) {
  // Create exclusively first so that a new file gets exactly 0600 whatever the umask; an existing
  // file is truncated and keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (::fchmod(fd, 0600) != 0) {
      auto e = last_error();
      ::close(fd);
      return e;
    }
  } else if (errno == EEXIST) {
    // An existing file is opened for truncation instead; if that open fails, the check below
    // returns its error.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop advances by n until all are written;
    // EINTR retries the same span.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = last_error();
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

boost::system::result<std::filesystem::path, LaunchError> write_mcp_config_file(const std::filesystem::path& dir,
                                                                                const McpServerConfig& mcp) {
  auto text = claude::mcp_config_json(mcp);
  if (!text) return text.error();
  auto path = dir / "mcp.json";
  // The IoError detail is dropped: any write failure becomes InvalidPath, while a rendering error
  // from mcp_config_json is passed on as it is.
  if (!write_private_file(path, *text)) return LaunchError::InvalidPath;
  return path;
}

boost::system::result<std::filesystem::path, runtime::IoError> write_instructions_file(
    const std::filesystem::path& dir, std::string_view text) {
  auto path = dir / "instructions.md";
  auto written = write_private_file(path, text);
  if (!written) return written.error();
  return path;
}

}  // namespace korvel::launch
