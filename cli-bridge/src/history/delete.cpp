// history::delete_history for both providers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "history/history.hpp"

namespace korvel::history {

namespace fs = std::filesystem;
using Count = boost::system::result<std::uint64_t, runtime::IoError>;

namespace {

// A path as its components, so that "/a//b/" and "/a/b" compare equal.
struct Components {
  bool absolute = false;
  std::vector<std::string> parts;
  bool operator==(const Components&) const = default;
};

Components components_of(const std::string& text) {
  Components c;
  // Absolute only means a leading "/"; an empty text is relative and has no parts.
  c.absolute = !text.empty() && text.front() == '/';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + i, end - i);
    // Empty parts (from "//" or a trailing "/") and "." are dropped, while ".." is kept as it is;
    // for example "/a//b/." gives absolute [a,b].
    if (!part.empty() && part != ".") c.parts.emplace_back(part);
    i = end + 1;
  }
  return c;
}

// Strictly below: the base's components lead, and there is at least one more.
bool strictly_inside(const Components& path, const Components& base) {
  // Equal part counts fail, so the base itself is not inside; base /w [w] with path /w/s-1 [w,s-1]
  // gives true.
  if (path.absolute != base.absolute || path.parts.size() <= base.parts.size()) return false;
  return std::equal(base.parts.begin(), base.parts.end(), path.parts.begin());
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // A path that cannot be resolved, for example one that no longer exists, is compared as written.
  return ec ? p : c;
}

Count delete_claude(const HistoryRoots& roots, const fs::path& work_base,
                    const std::optional<fs::path>& session_dir) {
  std::error_code ec;
  fs::directory_iterator it(roots.claude / "projects", ec);
  // A missing or unreadable projects directory means nothing is deleted, and the result is 0
  // rather than an error.
  if (ec) return 0;
  // The "/" before "s-" also becomes "-", so for a work base /home/u/w every session directory
  // name starts with "-home-u-w-s-".
  const std::string prefix = claude_project_dir_name(work_base) + "-s-";
  std::optional<std::string> session_name;
  if (session_dir) session_name = claude_project_dir_name(*session_dir);
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while listing ends the scan and returns the count so far, not a failure.
    if (ec) break;
    std::string name = utf8::decode_lossy(it->path().filename().native());
    if (!name.starts_with(prefix)) continue;
    if (session_name && name != *session_name) continue;
    std::error_code dir_ec;
    // is_directory follows symbolic links, and entries that are not directories, or whose type
    // cannot be read, are passed over.
    if (!fs::is_directory(it->path(), dir_ec)) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    // The first removal that fails ends the scan; directories removed before it stay removed.
    if (rm_ec) return runtime::IoError::from(boost::system::error_code(rm_ec));
    ++count;
  }
  return count;
}

bool is_rollout_name(const std::string& name) {
  return utf8::is_valid(name) && name.starts_with("rollout-") && name.ends_with(".jsonl");
}

// The first line of a regular file, up to "\n" or the end. A FIFO or device is never waited on.
std::optional<std::string> first_line(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and the fstat check below then reads only
  // regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> line;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    line.emplace();
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // An interrupted read is retried rather than treated as a failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        line.reset();
        break;
      }
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      std::size_t nl = chunk.find('\n');
      line->append(chunk.substr(0, nl));
      // At end of file (n == 0) the text so far is the line, so a file without a line feed gives
      // its whole content and an empty file gives "".
      if (n == 0 || nl != std::string_view::npos) break;
    }
  }
  ::close(fd);
  return line;
}

// payload.cwd of the record's first line, when it is there and a string.
std::optional<std::string> rollout_cwd(const fs::path& path) {
  auto line = first_line(path);
  if (!line || !utf8::is_valid(*line)) return std::nullopt;
  // Trimmed before parsing, so surrounding whitespace such as a trailing "\r" does not spoil the
  // JSON.
  auto value = json::read(utf8::trim(*line));
  if (!value || !value->is_object()) return std::nullopt;
  const auto* payload = json::object_member(value->as_object(), "payload");
  if (payload == nullptr) return std::nullopt;
  auto cwd = json::string_member(*payload, "cwd");
  if (!cwd) return std::nullopt;
  return std::string(*cwd);
}

// Every directory of the walk is listed once, identified by device and inode, so that symbolic
// links to directories are followed without looping on one that points back into the tree.
class CodexWalk {
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::vector<fs::path> pending_;

  bool first_visit(const fs::path& dir) {
    struct stat st{};
    // stat follows links, so a link to a directory is identified by its target's device and inode.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The second member of emplace's result is false for a (device, inode) pair already seen, so a
    // directory reached twice is listed once.
    return seen_.emplace(st.st_dev, st.st_ino).second;
  }

 public:
  explicit CodexWalk(fs::path root) {
    if (first_visit(root)) pending_.push_back(std::move(root));
  }

  // Calls on_file for every non-directory entry, depth first; stops at its first error.
  template <typename OnFile>
  std::error_code run(OnFile&& on_file) {
    while (!pending_.empty()) {
      fs::path dir = std::move(pending_.back());
      pending_.pop_back();
      std::error_code ec;
      std::vector<fs::path> subdirs;
      // A listing error ends that directory's entries without failing the walk, and the remaining
      // pending directories are still visited.
      for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (fs::is_directory(it->path(), type_ec)) {
          if (first_visit(it->path())) subdirs.push_back(it->path());
        } else if (auto err = on_file(it->path())) {
          return err;
        }
      }
      // Reversed onto the stack so that the directories are walked in listing order.
      pending_.insert(pending_.end(), subdirs.rbegin(), subdirs.rend());
    }
    return {};
  }
};

Count delete_codex(const HistoryRoots& roots, const fs::path& work_base,
                   const std::optional<fs::path>& session_dir) {
  // The base, the session directory and each record's cwd are all canonicalised, so paths through
  // symbolic links compare by their targets.
  const Components base = components_of(canonical_or_self(work_base).native());
  std::optional<Components> session;
  if (session_dir) session = components_of(canonical_or_self(*session_dir).native());
  std::uint64_t count = 0;
  CodexWalk walk(roots.codex / "sessions");
  std::error_code failed = walk.run([&](const fs::path& file) -> std::error_code {
    // The name is checked first, so no file with another name is opened.
    if (!is_rollout_name(file.filename().native())) return {};
    auto cwd = rollout_cwd(file);
    if (!cwd) return {};
    Components where = components_of(canonical_or_self(*cwd).native());
    // A session directory must match exactly; otherwise any path strictly below the base belongs,
    // at any depth.
    bool belongs = session ? where == *session : strictly_inside(where, base);
    if (!belongs) return {};
    std::error_code rm_ec;
    fs::remove(file, rm_ec);
    if (rm_ec) return rm_ec;
    ++count;
    return {};
  });
  if (failed) return runtime::IoError::from(boost::system::error_code(failed));
  return count;
}

}  // namespace

Count delete_history(provider::Provider provider, const HistoryRoots& roots, const fs::path& work_base,
                     const std::optional<fs::path>& session_dir) {
  Components base = components_of(work_base.native());
  // Checked on the raw path before any canonicalisation: "/" has no parts and "w/x" is not
  // absolute, so both are refused.
  if (!base.absolute || base.parts.empty()) return invalid_work_base();
  switch (provider) {
    case provider::Provider::Claude: return delete_claude(roots, work_base, session_dir);
    case provider::Provider::Codex: return delete_codex(roots, work_base, session_dir);
  }
  // Reached only for a Provider value outside the two cases.
  return 0;
}

}  // namespace korvel::history
