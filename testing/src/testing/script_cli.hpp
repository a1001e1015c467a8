// Test helpers for the tests that find and check CLIs: files with modes, recorded samples,
// environment variables restored when the test ends, fake CLIs as shell scripts, process checks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/processes.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace korvel::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, mode);
}

inline std::string sample(const std::string& name) {
  std::ifstream in(fs::path(KORVEL_SAMPLES_DIR) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets (or, with none, unsets) one environment variable for the scope; restores the old value.
class ScopedEnv {
  std::string name_;
  std::optional<std::string> old_;

 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
};


inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A fake CLI: a shell script named "claude" or "codex" in a bin directory of its own, answering
// each argument list ("$*") with a shell snippet, logging every call. Unknown arguments exit 64.
class FakeCli {
  TempDir dir_;
  std::string name_;
  std::map<std::string, std::string> commands_;
  int data_files_ = 0;

 public:
  explicit FakeCli(std::string name) : name_(std::move(name)) { fs::create_directories(bin_dir()); }

  fs::path bin_dir() const { return dir_ / "bin"; }
  fs::path program() const { return bin_dir() / name_; }
  fs::path file(const std::string& name) const { return dir_ / name; }

  // The snippet run for exactly these arguments.
  FakeCli& on(const std::string& args, const std::string& snippet) {
    commands_[args] = snippet;
    write();
    return *this;
  }
  // Prints text on stdout (and optionally stderr), then exits with `code`.
  FakeCli& prints(const std::string& args, const std::string& out, int code = 0, const std::string& err = "") {
    return on(args, "cat " + shell_quote(data(out)) + "; cat " + shell_quote(data(err)) + " >&2; exit " +
                        std::to_string(code));
  }
  FakeCli& prints_sample(const std::string& args, const std::string& sample_name, int code = 0) {
    return prints(args, sample(sample_name), code);
  }

  // The argument lists the fake was called with, in order.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Claude Code as recorded: version, help, signed in.
  static FakeCli real_claude() {
    FakeCli f("claude");
    f.prints_sample("--version", "claude/version.stdout");
    f.prints_sample("--help", "claude/help.stdout");
    f.prints("auth status --json", signed_in_status());
    return f;
  }
  // Codex as recorded: version, exec help, feature list, signed in.
  static FakeCli real_codex() {
    FakeCli f("codex");
    f.prints_sample("--version", "codex/version.stdout");
    f.prints_sample("exec --help", "codex/exec-help.stdout");
    f.prints_sample("features list", "codex/features-list.stdout");
    f.prints("login status", "Logged in using ChatGPT\n");
    return f;
  }
  // The recorded signed-in object, without the recorder's trailing "rc=0" line.
  static std::string signed_in_status() {
    std::string text = sample("claude/auth-status-signed-in.stdout");
    auto rc = text.rfind("rc=0");
    return rc == std::string::npos ? text : text.substr(0, rc);
  }

 private:
  std::string data(const std::string& content) {
    auto p = dir_ / ("data" + std::to_string(data_files_++));
    write_file(p, content);
    return p.string();
  }
  void write() const {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + shell_quote((dir_ / "calls.log").string()) +
                         "\ncase \"$*\" in\n";
    for (const auto& [args, snippet] : commands_) script += shell_quote(args) + ")\n" + snippet + "\n;;\n";
    script += "esac\nexit 64\n";
    // Written beside, then renamed: the script is never executed while open for writing.
    auto tmp = bin_dir() / (".tmp-" + name_);
    write_file(tmp, script, fs::perms(0755));
    fs::rename(tmp, program());
  }
};

// True while the process exists and is not a zombie.
inline bool is_running(pid_t pid) {
  char state = process_state(pid);
  return state != 0 && state != 'Z';
}

// Reads a pid that a fake wrote to a file.
inline pid_t read_pid(const fs::path& p) {
  std::ifstream in(p);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Waits a generous while for a process to be gone (a killed orphan is reaped by init, not by us).
inline bool gone_soon(pid_t pid) { return dead_eventually(pid, std::chrono::seconds(5)); }

}  // namespace korvel::testing
