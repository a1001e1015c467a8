/*
 * Reads a process's group and start time from /proc, writes that pair to a per-group record file,
 * and lets a later run kill the groups those files name. A GroupRecord comes only from write(),
 * which reads the leader's stat before writing anything, and it removes its file when dropped.
 * kill_recorded_groups() walks the folders under a root, parses each record strictly, and signals
 * a group only after kill_if_ours() matches the leader's start time, group and real user id. Each
 * check reads /proc afresh.
 */
#include "runtime/group_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>


namespace korvel::runtime {

namespace fs = std::filesystem;

std::optional<ProcessStat> process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name (field 2) is in parentheses and may hold anything: count fields after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 1);
  ProcessStat st;
  // Counting starts at field 2 (the name); each pass strips a space and moves one field on, so " S
  // 1 1234 1234" gives field 3 "S", field 4 "1" and field 5 "1234".
  for (int field = 2; !rest.empty() && field < 22;) {
    rest.remove_prefix(1);  // the space before the next field
    ++field;
    auto end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 5 || field == 22) {
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // A value with anything after its digits, or none at all, fails the whole read.
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
      if (field == 5) st.pgid = static_cast<pid_t>(v);
      else return ProcessStat{st.pgid, v};
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Reached when the line ends before field 22.
  return std::nullopt;
}

namespace {

constexpr std::string_view kPrefix = "group-";

// The real user id of a live process (the first number of the "Uid:" line of its status).
std::optional<uid_t> process_uid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::size_t p = line.find_first_of("0123456789");
    if (p == std::string::npos) return std::nullopt;
    unsigned long uid = 0;
    auto [ptr, ec] = std::from_chars(line.data() + p, line.data() + line.size(), uid);
    if (ec != std::errc()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// "<pgid> <start time>\n", exactly.
std::optional<std::pair<pid_t, std::uint64_t>> parse_record(std::string_view text) {
  auto sp = text.find(' ');
  // The trailing newline is required, so a record cut short while being written is rejected.
  if (sp == std::string_view::npos || text.empty() || text.back() != '\n') return std::nullopt;
  long pgid = 0;
  std::uint64_t start = 0;
  const char* a = text.data();
  auto r1 = std::from_chars(a, a + sp, pgid);
  auto r2 = std::from_chars(a + sp + 1, a + text.size() - 1, start);
  // A pgid of 0 or 1 is refused: kill(-1) would signal every process this user may reach, and
  // kill(0) would signal this process's own group.
  if (r1.ec != std::errc() || r1.ptr != a + sp || r2.ec != std::errc() || r2.ptr != a + text.size() - 1 || pgid <= 1)
    return std::nullopt;
  return std::pair<pid_t, std::uint64_t>(static_cast<pid_t>(pgid), start);
}

bool kill_if_ours(pid_t pgid, std::uint64_t start_time) {
  auto st = process_stat(pgid);
  // A pgid mismatch means the process no longer leads the group it once led.
  if (!st || st->start_time != start_time || st->pgid != pgid) return false;
  auto uid = process_uid(pgid);
  if (!uid || *uid != ::getuid()) return false;
  return ::kill(-pgid, SIGKILL) == 0;
}

}  // namespace

boost::system::result<GroupRecord, IoError> GroupRecord::write(const fs::path& dir, pid_t pgid) {
  auto st = process_stat(pgid);
  if (!st) return IoError::from(boost::system::error_code(ESRCH, boost::system::system_category()));
  fs::path file = dir / (std::string(kPrefix) + std::to_string(pgid));
  std::string text = std::to_string(pgid) + " " + std::to_string(st->start_time) + "\n";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close() so that an error while flushing counts too; a partial file is removed.
  if (!out) {
    std::error_code ec;
    fs::remove(file, ec);
    return IoError::with_text(boost::system::errc::make_error_code(boost::system::errc::io_error),
                              "cannot write " + file.string());
  }
  return GroupRecord(std::move(file));
}

// The source's path is cleared so its destructor removes nothing; a moved-from path is not
// guaranteed to be empty.
GroupRecord::GroupRecord(GroupRecord&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }

GroupRecord::~GroupRecord() {
  if (file_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);
}

std::size_t kill_recorded_groups(const fs::path& root) {
  std::size_t killed = 0;
  std::error_code ec;
  // An error opening or advancing the root ends the walk; folders found so far stay counted.
  for (auto folder = fs::directory_iterator(root, ec); !ec && folder != fs::directory_iterator(); folder.increment(ec)) {
    std::error_code inner;
    // Symlinks to folders are skipped, so the walk stays inside the root.
    if (!folder->is_directory(inner) || folder->is_symlink(inner)) continue;
    for (auto f = fs::directory_iterator(folder->path(), inner); !inner && f != fs::directory_iterator();
         f.increment(inner)) {
      if (f->path().filename().string().rfind(kPrefix, 0) != 0) continue;
      std::error_code kind;
      // A record holds two numbers and a newline, so anything over 64 bytes cannot be one.
      if (!f->is_regular_file(kind) || f->file_size(kind) > 64) continue;
      std::ifstream in(f->path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto rec = parse_record(text);
      if (rec && kill_if_ours(rec->first, rec->second)) ++killed;
    }
  }
  return killed;
}

}  // namespace korvel::runtime
