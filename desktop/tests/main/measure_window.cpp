// korvel-measure-window: the shell's performance figures, measured on the real window (run it under
// xvfb-run; it is not a test): start of main() to the page's first script, resident memory once idle,
// and the round trip of an at-once command from the page to the native side and back.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "support/webdriver.hpp"

using namespace korvel::testing;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto bin = binary_dir() / "desktop/tests/main/korvel-desktop-fixture";
  std::vector<double> first_script;
  for (int i = 0; i < runs; ++i) {
    DesktopSession s(SessionOptions{bin, {}});
    if (!s.ok()) {
      std::fprintf(stderr, "no session: %s\n", s.error().c_str());
      return 1;
    }
    auto started = s.invoke("fixture_started_at");
    auto first = s.execute("return window.__firstScriptAt;");
    first_script.push_back(first.to_number<double>() - started.at("value").to_number<double>());
    if (i + 1 < runs) continue;

    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
    const int pid = static_cast<int>(s.invoke("fixture_pid").at("value").to_number<std::int64_t>());
    std::printf("idle resident memory: program %ld KiB, with its web processes %ld KiB\n", rss_kib(pid), tree_rss_kib(pid));

    auto times = s.execute_async(R"(
      const done = arguments[0];
      (async () => {
        const t = [];
        for (let i = 0; i < 50; i++) await window.__KORVEL__.invoke('open_external', {url: 'relative'}).catch(() => {});
        // The page's clock is coarse (about 1 ms), so each sample is the mean of a batch of 20 calls.
        for (let b = 0; b < 100; b++) {
          const a = performance.now();
          for (let i = 0; i < 20; i++) await window.__KORVEL__.invoke('open_external', {url: 'relative'}).catch(() => {});
          t.push((performance.now() - a) / 20);
        }
        done(t);
      })();
    )");
    std::vector<double> rt;
    for (const auto& v : times.as_array()) rt.push_back(v.to_number<double>());
    std::sort(rt.begin(), rt.end());
    if (rt.empty()) return 1;
    std::printf("at-once round trip (open_external refusal), %zu batches of 20 calls: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms\n", rt.size(),
                rt[rt.size() / 2], rt[rt.size() * 9 / 10], rt[rt.size() * 99 / 100]);
  }
  std::sort(first_script.begin(), first_script.end());
  std::printf("start of main() to first page script, %d runs: median %.0f ms, min %.0f ms, max %.0f ms\n", runs,
              first_script[first_script.size() / 2], first_script.front(), first_script.back());
  return 0;
}
