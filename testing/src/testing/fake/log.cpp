/*
 * Appends JSON records to the file named by FAKE_CLI_LOG. log_json wraps a value with the fake's
 * name and process id, and log_text and log_start build on it. earlier_starts reads the same file
 * back and counts the argv records already in it.
 */
#include "testing/fake/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace fake {

void log_record(const std::string& record) {
  const char* path = std::getenv("FAKE_CLI_LOG");
  if (!path) return;
  // The file is opened afresh for each record with O_APPEND, so several fake processes writing the
  // same log each add whole lines. When the open fails, the record is dropped silently.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = record + "\n";
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void log_json(std::string_view cli, std::string_view key, const std::string& json_text) {
  std::string r;
  korvel::json::ObjectWriter w(r);
  w.string("cli", cli).number("pid", static_cast<std::uint64_t>(::getpid())).raw(key, json_text);
  w.close();
  log_record(r);
}

void log_text(std::string_view cli, std::string_view key, std::string_view text) {
  std::string s;
  korvel::json::append_string(s, korvel::utf8::decode_lossy(text));
  log_json(cli, key, s);
}

void log_start(std::string_view cli, int argc, char** argv) {
  std::string args = "[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += ',';
    korvel::json::append_string(args, argv[i]);
  }
  args += ']';
  log_json(cli, "argv", args);
  // A working directory longer than this buffer makes getcwd fail, and then no cwd record is
  // written.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) log_text(cli, "cwd", cwd);
}

std::size_t earlier_starts(std::string_view cli) {
  const char* path = std::getenv("FAKE_CLI_LOG");
  if (!path) return 0;
  std::ifstream in(path);
  // Matches the prefix that log_json produces, e.g. {"cli":"claude","pid":, and counts only lines
  // that carry argv, which is one per log_start.
  const std::string needle = "{\"cli\":\"" + std::string(cli) + "\",\"pid\":";
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(needle, 0) == 0 && line.find(",\"argv\":") != std::string::npos) ++count;
  // Leaves out this process's own start: with two argv lines for "claude", the answer is 1.
  return count == 0 ? 0 : count - 1;
}

}  // namespace fake
