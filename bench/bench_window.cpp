// The shell's speed figures on the real window (run under xvfb-run -a): start of main() to the page's
// first script, resident memory of the idle program, and the round trip of an at-once command from the
// page to the native side and back. The program is the fixture build of korvel-desktop.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "testing/webdriver.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvel::testing;

const fs::path kFixture = KORVEL_BINARY_DIR "/desktop/tests/main/korvel-desktop-fixture";

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Resident memory of the process and of every descendant (the web and network processes).
long tree_rss_kib(int root) {
  long total = 0;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    total += std::max(0L, rss_kib(p));
    std::ifstream kids("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    for (int k; kids >> k;) todo.push_back(k);
  }
  return total;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The fixture program started directly (no WebDriver, so no automation session) in a fresh home.
// The page's script prints "first-script=<ms> started=<ms>" on the program's standard output.
// Invariants: owns the process (terminated and reaped when dropped; its web processes end with
// their connection to it) and the temporary home (removed when dropped).
class DirectRun {
  pid_t pid_ = -1;
  int out_ = -1;
  fs::path home_;

 public:
  DirectRun() {
    char tmpl[] = "/tmp/korvel-bench-XXXXXX";
    home_ = mkdtemp(tmpl);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home_.string();
    env["XDG_DATA_HOME"] = (home_ / "data").string();
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    env["XDG_CACHE_HOME"] = (home_ / "cache").string();
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    std::vector<std::string> strings;
    for (auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string prog = kFixture.string();
    char* argv[] = {prog.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~DirectRun() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  DirectRun(const DirectRun&) = delete;
  DirectRun& operator=(const DirectRun&) = delete;

  pid_t pid() const { return pid_; }

  // Milliseconds from main() to the first page script, or a negative value when none came in 60 s.
  double first_script_ms() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return -1;
      text.append(buf, static_cast<std::size_t>(n));
    }
    const auto f = text.find("first-script="), s = text.find("started=");
    if (f == std::string::npos || s == std::string::npos) return -1;
    return std::stod(text.substr(f + 13)) - std::stod(text.substr(s + 8));
  }
};

void BM_StartToFirstScript(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    DirectRun run;
    const double t = run.first_script_ms();
    if (t < 0) {
      state.SkipWithError("the page's first script never reported");
      return;
    }
    ms.push_back(t);
    state.SetIterationTime(t / 1000.0);
  }
  state.counters["first_script_ms"] = median(ms);
  state.counters["min_ms"] = *std::min_element(ms.begin(), ms.end());
}
BENCHMARK(BM_StartToFirstScript)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same figure with the program started by WebKitWebDriver, as the window tests start it.
void BM_StartToFirstScriptUnderDriver(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    DesktopSession s(SessionOptions{kFixture, {}});
    if (!s.ok()) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    auto started = s.invoke("fixture_started_at");
    auto first = s.execute("return window.__firstScriptAt;");
    const double t = first.to_number<double>() - started.at("value").to_number<double>();
    ms.push_back(t);
    state.SetIterationTime(t / 1000.0);
  }
  state.counters["first_script_ms"] = median(ms);
}
BENCHMARK(BM_StartToFirstScriptUnderDriver)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resident memory three seconds after the first script, with nothing happening.
void BM_IdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    DirectRun run;
    if (run.first_script_ms() < 0) {
      state.SkipWithError("the page's first script never reported");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["rss_kib"] = static_cast<double>(rss_kib(run.pid()));
    state.counters["tree_rss_kib"] = static_cast<double>(tree_rss_kib(run.pid()));
    state.SetIterationTime(3.0);
  }
}
BENCHMARK(BM_IdleMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// open_external with a relative address: refused at once on the main thread, so the reply measures
// the command channel itself. The page's clock is coarse (about 1 ms): each sample is the mean of 20
// calls, after 50 calls of warm-up.
void BM_AtOnceRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    DesktopSession s(SessionOptions{kFixture, {}});
    if (!s.ok()) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    auto times = s.execute_async(R"(
      const done = arguments[0];
      (async () => {
        const call = () => window.__KORVEL__.invoke('open_external', {url: 'relative'}).catch(() => {});
        const t = [];
        for (let i = 0; i < 50; i++) await call();
        for (let b = 0; b < 100; b++) {
          const a = performance.now();
          for (let i = 0; i < 20; i++) await call();
          t.push((performance.now() - a) / 20);
        }
        done(t);
      })();
    )");
    std::vector<double> rt;
    if (times.is_array())
      for (const auto& v : times.as_array()) rt.push_back(v.to_number<double>());
    if (rt.empty()) {
      state.SkipWithError("the page returned no times");
      return;
    }
    std::sort(rt.begin(), rt.end());
    state.counters["p50_ms"] = rt[rt.size() / 2];
    state.counters["p99_ms"] = rt[rt.size() * 99 / 100];
    state.SetIterationTime(rt[rt.size() / 2] / 1000.0);
  }
}
BENCHMARK(BM_AtOnceRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
