// A child process for tests with its three standard streams on pipes: write its input, read its
// output lines with a time-out, read its error text, wait for its exit status. Killed when dropped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testing/write_all.hpp"

namespace korvel::testing {

class Child {
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;  // output read past the last line handed out
  std::optional<int> status_;

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Appends what the descriptor has within the time-out; false at its end or on time-out.
  static bool read_some(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

 public:
  // `closed` names standard streams (0, 1, 2) that the child starts without.
  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::vector<int>& closed = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Asio opens sockets without close-on-exec: the child must not hold the test host's listener.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all of the text; false when the child no longer reads.
  bool send(std::string_view text) { return write_all(in_, text); }
  pid_t pid() const { return pid_; }
  // Peak resident memory of the running child, in bytes (0 when it cannot be read).
  std::size_t peak_rss() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
  }
  void close_input() { close_fd(in_); }
  void close_output() { close_fd(out_); }

  // The next output line without its line feed; none at the end of output or after the time-out.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto feed = pending_.find('\n'); feed != std::string::npos) {
        std::string out = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(out_, pending_, left)) return std::nullopt;
    }
  }
  // Everything still to come on the output, until it ends (or the time-out).
  std::string rest_of_output(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(out_, pending_, left)) break;
    }
    return std::exchange(pending_, {});
  }
  std::string error_text(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(err_, text, left)) return text;
    }
  }
  // The exit status, or 128 + the signal number; waits at most the time-out, then kills (-1).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (status_) return *status_;
    int raw = 0;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      if (pidfd >= 0) ::close(pidfd);
      status_ = -1;
      return -1;
    }
    ::close(pidfd);
    ::waitpid(pid_, &raw, 0);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
  }
};

}  // namespace korvel::testing
