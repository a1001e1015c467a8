// Test helpers for child processes: the runtime's fixture child, and processes and descriptors as
// /proc shows them. Tests that include this also run coroutines (run.hpp).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/run.hpp"

#if defined(__SANITIZE_THREAD__)
// Asio's shared executor targets count references with atomic_thread_fence, which ThreadSanitizer
// does not model (g++ warns "-Wtsan" on it); the free after the last release is then reported as a
// race. Only that function is suppressed.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::any_executor_base::destroy_shared\n";
}
#endif

namespace korvel::testing {

inline std::string fixture(const std::string& name) {
  return std::string(KORVEL_BINARY_DIR) + "/runtime/tests/fixtures/fixture_" + name;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process is gone.
inline char process_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return 0;
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return 0;
  return s[close + 2];
}

// Waits (up to a generous bound) until the process no longer exists at all (reaped, not a zombie).
inline bool gone_eventually(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (process_state(pid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until the process is dead: gone, or a zombie that some other parent must reap.
inline bool dead_eventually(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    char s = process_state(pid);
    if (s == 0 || s == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The descriptor numbers open in this process now.
inline std::set<int> open_fds() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

// True once no descriptor is open that was not open in `before` (descriptors open in `before` may
// have closed since: reaper threads of earlier children release theirs in the background).
bool no_new_fds(const std::set<int>& before, std::chrono::seconds bound = std::chrono::seconds(30));

// Polls `pred` until true or the bound passes (for effects of other processes, where no signal exists).
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline bool no_new_fds(const std::set<int>& before, std::chrono::seconds bound) {
  auto is_subset = [&] {
    auto now = open_fds();
    return std::includes(before.begin(), before.end(), now.begin(), now.end());
  };
  if (eventually(is_subset, bound)) return true;
  for (int fd : open_fds())
    if (!before.count(fd)) std::fprintf(stderr, "descriptor %d is new\n", fd);
  return false;
}

}  // namespace korvel::testing
