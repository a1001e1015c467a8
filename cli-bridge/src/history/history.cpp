#include "history/history.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace korvel::history {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

runtime::IoError invalid_work_base() {
  return runtime::IoError::with_text(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
                                     "work base must be an absolute path");
}

std::optional<HistoryRoots> HistoryRoots::from_env() {
  auto home = env("HOME");
  if (!home) home = env("USERPROFILE");
  if (!home) return std::nullopt;
  auto claude = env("CLAUDE_CONFIG_DIR");
  auto codex = env("CODEX_HOME");
  return HistoryRoots{claude ? fs::path(*claude) : fs::path(*home) / ".claude",
                      codex ? fs::path(*codex) : fs::path(*home) / ".codex"};
}

std::string claude_project_dir_name(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  std::string text = utf8::decode_lossy((ec ? path : canonical).native());
  // Every byte that is not an ASCII letter or digit is part of a character that becomes one "-";
  // a multi-byte character becomes one "-" too, so its continuation bytes are dropped.
  std::string name;
  name.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (alnum) {
      name += c;
    } else if ((b & 0xC0) != 0x80) {
      name += '-';
    }
  }
  return name;
}

}  // namespace korvel::history
