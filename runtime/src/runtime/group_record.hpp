// Process groups recorded on disk, so that a later run of the program can end the groups of its
// children that an earlier run left behind when it was killed, without ever signalling a process
// that merely reuses a recorded number.
//
// Invariants: a GroupRecord owns its file and removes it when dropped. A recorded group is killed
// only while its leader still exists, runs as this user, still leads that group and has the
// recorded start time (a recycled pid starts later, so it never matches).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/system/result.hpp>

#include "runtime/io_error.hpp"

namespace korvel::runtime {

// What /proc/<pid>/stat says about a process: its process group (field 5) and its start time in
// clock ticks after boot (field 22).
struct ProcessStat {
  pid_t pgid = 0;
  std::uint64_t start_time = 0;
};

// None when the process does not exist (or its stat cannot be read).
std::optional<ProcessStat> process_stat(pid_t pid);

class GroupRecord {
 public:
  // Writes dir/"group-<pgid>" naming the group and the start time of its leader (the process whose
  // id is the group's). Fails when the leader cannot be read or the file cannot be written.
  static boost::system::result<GroupRecord, IoError> write(const std::filesystem::path& dir, pid_t pgid);

  GroupRecord(GroupRecord&& other) noexcept;
  GroupRecord& operator=(GroupRecord&&) = delete;
  GroupRecord(const GroupRecord&) = delete;
  GroupRecord& operator=(const GroupRecord&) = delete;
  ~GroupRecord();

  const std::filesystem::path& file() const { return file_; }

 private:
  explicit GroupRecord(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;  // empty once moved from
};

// For every record file one level below `root` (root/<folder>/group-<pgid>): SIGKILL to the
// recorded group when its leader is still ours, as above. Unreadable folders and files that are
// not records are skipped; nothing is removed. The number of groups signalled.
std::size_t kill_recorded_groups(const std::filesystem::path& root);

}  // namespace korvel::runtime
