// Test support of the single-instance tests: a launch of the program straight from the test (no
// WebDriver), waited for or left running, what a launch stopped by the data-folder lock must say, and a
// session of the running program that has answered a turn.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/agents.hpp"
#include "testing/chat_page.hpp"
#include "testing/processes.hpp"
#include "testing/webdriver.hpp"

extern char** environ;

namespace korvel::testing {

inline std::filesystem::path data_folder(const std::filesystem::path& home) {
  return home / "data" / "dev.korvel.desktop";
}

struct Launch {
  bool exited = false;
  int status = -1;  // the exit status when it exited normally
  std::string stderr_text;
};

// Starts the program directly in this environment with the home directories of `home` and its
// standard error in `err`; -1 when it could not start. The program gets no session bus unless `extra`
// names one: the bus of the desktop the tests run on, if any, would join it to every other instance
// there. Nor does it get that desktop's accessibility settings (the accessibility bus, the bridge
// switched off).
inline pid_t spawn_directly(const std::filesystem::path& program, const std::filesystem::path& home,
                            const std::map<std::string, std::string>& extra, const std::filesystem::path& err) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : {"KORVEL_MCP_SHIM", "WEBKIT_INSPECTOR_SERVER", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                           "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE"})
    env.erase(name);
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string prog = program.string();
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A program started by spawn_directly and left running; killed and reaped when dropped.
class RunningLaunch {
  pid_t pid_;

 public:
  RunningLaunch(const std::filesystem::path& program, const std::filesystem::path& home,
                const std::map<std::string, std::string>& extra)
      : pid_(spawn_directly(program, home, extra, home / "running.stderr")) {}
  ~RunningLaunch() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  RunningLaunch(const RunningLaunch&) = delete;
  RunningLaunch& operator=(const RunningLaunch&) = delete;
  pid_t pid() const { return pid_; }
};

// Starts the program as spawn_directly does, and waits up to `bound` for it to end; one still running
// then is killed.
inline Launch launch_directly(const std::filesystem::path& program, const std::filesystem::path& home,
                              const std::map<std::string, std::string>& extra,
                              std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const std::filesystem::path err = home / "second-launch.stderr";
  const pid_t pid = spawn_directly(program, home, extra, err);
  Launch out;
  if (pid <= 0) return out;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + bound;
  pid_t waited = 0;
  while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (waited == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    out.stderr_text = e2e::read_text(err);
    return out;
  }
  out.exited = WIFEXITED(status);
  out.status = out.exited ? WEXITSTATUS(status) : -1;
  out.stderr_text = e2e::read_text(err);
  return out;
}

inline void expect_already_running(const Launch& second, const std::filesystem::path& home) {
  EXPECT_TRUE(second.exited) << "the second launch kept running; its standard error: " << second.stderr_text;
  EXPECT_EQ(second.status, 1) << second.stderr_text;
  // The toolkit may warn before it (no accessibility bus under Xvfb); the program says one line.
  const std::string line = "korvel-desktop is already running (data folder " + data_folder(home).string() + ")\n";
  EXPECT_TRUE(second.stderr_text.ends_with(line)) << second.stderr_text;
  EXPECT_EQ(second.stderr_text.find("korvel-desktop is"), second.stderr_text.size() - line.size()) << second.stderr_text;
}

// Once the window's page listens, opens a Claude Code session there and runs its first turn to its end.
inline void open_session_after_a_turn(DesktopSession& s, e2e::ChatPage& page, std::string& session) {
  ASSERT_TRUE(s.wait_until("return window.__korvelListening === true;", 30)) << "the page never listened";
  session = page.open_session("claude");
  ASSERT_FALSE(session.empty()) << json::to_text(s.execute("return window.__korvelCommands;"));
  const std::string turn = page.send(session, "hello");
  ASSERT_TRUE(page.wait_turn_done(turn)) << json::to_text(page.events(session));
}

}  // namespace korvel::testing
