// Deletion of the coding-agent CLIs' stored conversations of this program's sessions, found by the
// session working directories ("s-" directories under a work base) the records name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <boost/system/result.hpp>

#include "provider/provider.hpp"
#include "runtime/io_error.hpp"

namespace korvel::history {

// Where the two CLIs keep their data.
struct HistoryRoots {
  std::filesystem::path claude;
  std::filesystem::path codex;

  // Home is HOME if set (even empty), else USERPROFILE; none when neither is set. claude is
  // CLAUDE_CONFIG_DIR or home/.claude, codex is CODEX_HOME or home/.codex.
  static std::optional<HistoryRoots> from_env();
};

// The one failure of our own: a work base that is not absolute or is the root, with the code
// invalid_argument and the text "work base must be an absolute path".
runtime::IoError invalid_work_base();

// Deletes the provider's records of every session under work_base, or of session_dir alone, and
// returns how many were deleted. Fails only on a bad work base or on the first deletion that fails
// (what was deleted before stays deleted, the failure carries the system's error and its description);
// anything unreadable is passed over. Blocking.
//   Claude Code: directories in claude/"projects" named after a session working directory.
//   Codex: "rollout-*.jsonl" files below codex/"sessions" whose first line's payload.cwd names one.
boost::system::result<std::uint64_t, runtime::IoError> delete_history(
    provider::Provider provider, const HistoryRoots& roots, const std::filesystem::path& work_base,
    const std::optional<std::filesystem::path>& session_dir);

// The name under which Claude Code files a working directory's records: the canonical path (or the
// path itself when it cannot be resolved) with every character but ASCII letters and digits as "-".
std::string claude_project_dir_name(const std::filesystem::path& path);

}  // namespace korvel::history
