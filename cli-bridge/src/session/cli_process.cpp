/*
 * Packs a LaunchSpec into one length-prefixed byte buffer, unpacks it for each spawn, and owns at
 * most one running ChildProcess. The constructor writes the eleven fields with put_text and
 * put_path; spec() reads them back with Fields in the same order, so both lists must change
 * together. spawn rebuilds the settings, starts the child and returns it unheld; hold then takes
 * it, and next_line, terminate and drop act on the held one.
 */
#include "session/cli_process.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace korvel::session {

namespace {

namespace fs = std::filesystem;

// Length marker of an absent optional: a present 3-byte field "abc" takes 7 bytes (length 3, then
// the bytes), an absent one only these 4 bytes.
constexpr std::uint32_t kAbsent = 0xffffffff;

void put_text(std::string& out, std::optional<std::string_view> field) {
  const std::uint32_t n = field ? static_cast<std::uint32_t>(field->size()) : kAbsent;
  char length[sizeof n];
  // The length is copied in host byte order, so the buffer is meant to be read back by the same
  // process.
  std::memcpy(length, &n, sizeof n);
  out.append(length, sizeof n);
  if (field) out.append(*field);
}

void put_path(std::string& out, const std::optional<fs::path>& field) {
  put_text(out, field ? std::optional<std::string_view>(field->native()) : std::nullopt);
}

// Reads the fields back in the order they were put.
class Fields {
  std::string_view rest_;

 public:
  explicit Fields(std::string_view packed) : rest_(packed) {}

  std::optional<std::string> next() {
    std::uint32_t n = 0;
    std::memcpy(&n, rest_.data(), sizeof n);
    rest_.remove_prefix(sizeof n);
    if (n == kAbsent) return std::nullopt;
    std::string field(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return field;
  }
  // A required field reads back as empty text if it was stored absent; the constructor stores
  // these from native() strings, so they are present.
  std::string text() { return next().value_or(std::string()); }
  std::optional<fs::path> path() {
    auto field = next();
    if (!field) return std::nullopt;
    return fs::path(std::move(*field));
  }
};

}  // namespace

CliProcess::CliProcess(launch::LaunchSpec spec, EnvPairs env) : env_(std::move(env)) {
  put_text(settings_, spec.program.native());
  put_text(settings_, spec.workdir.native());
  put_text(settings_, spec.mcp.command.native());
  put_text(settings_, spec.mcp.host_url);
  put_text(settings_, spec.mcp.secret_file.native());
  put_text(settings_, spec.model);
  put_text(settings_, spec.resume_id);
  put_path(settings_, spec.instructions_file);
  put_path(settings_, spec.mcp_config_file);
  put_text(settings_, spec.prompt);
  put_path(settings_, spec.run_dir);
  // Drops the spare capacity left by the appends, so the kept buffer holds only the packed bytes.
  settings_.shrink_to_fit();
}

launch::LaunchSpec CliProcess::spec() const {
  Fields f(settings_);
  launch::LaunchSpec spec;
  spec.program = f.text();
  spec.workdir = f.text();
  spec.mcp.command = f.text();
  spec.mcp.host_url = f.text();
  spec.mcp.secret_file = f.text();
  spec.model = f.next();
  spec.resume_id = f.next();
  spec.instructions_file = f.path();
  spec.mcp_config_file = f.path();
  spec.prompt = f.next();
  spec.run_dir = f.path();
  return spec;
}

boost::system::result<process::ChildProcess, SessionError> CliProcess::spawn(const runtime::Executor& ex,
                                                                             std::vector<std::string> args) const {
  launch::LaunchSpec settings = spec();
  process::ProcessSpec p;
  p.program = settings.program.string();
  p.args = std::move(args);
  p.cwd = settings.workdir.string();
  p.env = env_;
  p.max_line_bytes = process::kDefaultMaxLineBytes;
  p.group_record_dir = std::move(settings.run_dir);
  auto child = process::ChildProcess::spawn(ex, std::move(p));
  if (!child) return SessionError::spawn(child.error());
  return std::move(*child);
}

void CliProcess::hold(process::ChildProcess child) {
  // Resetting before assigning ends the old group before the new child is stored.
  child_.reset();  // the old process group dies first
  child_ = std::make_unique<process::ChildProcess>(std::move(child));
}

runtime::Awaitable<std::optional<std::string>> CliProcess::next_line() {
  if (!child_) co_return std::nullopt;
  co_return co_await child_->next_line();
}

void CliProcess::terminate() {
  if (!child_) return;
  child_->terminate();
  child_.reset();
}

}  // namespace korvel::session
