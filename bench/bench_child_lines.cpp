// Line delivery from a child: fixture_child writes 1,000,000 lines of 100 bytes (line feed
// included) and they are read on a strand, as a session's actor reads them: BM_ChildLines through
// ChildProcess::next_line alone, BM_ChildLinesAtHandFirst taking the lines at hand through
// try_next_line_view before it waits in next_line, as the actor does. In the same iteration,
// interleaved, the reference: `cat` of a file of the same lines into a pipe, read to its end by
// plain blocking reads. Reports lines/s and bytes/s of our path and
// time_ratio = our time / the reference's time. Also per iteration, for either side: the CPU time of
// this process and its voluntary context switches (a thread going to sleep), which show the cost of
// hand-offs between threads apart from the machine's load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "process/child_process.hpp"

extern char** environ;

namespace {

using korvel::runtime::Awaitable;
using korvel::process::ChildProcess;
using korvel::process::ProcessSpec;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLines = 1'000'000;
constexpr std::size_t kLineBytes = 100;

// Every line through next_line(); or, as the session's actor does, first every line at hand through
// try_next_line_view(), then next_line() to wait for more.
Awaitable<std::size_t> read_all(ProcessSpec spec, bool take_at_hand) {
  auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(spec));
  if (!p) co_return 0;
  std::size_t n = 0;
  for (;;) {
    if (take_at_hand)
      while (auto line = p->try_next_line_view()) n += line->size() == kLineBytes - 1;
    auto line = co_await p->next_line();
    if (!line) break;
    n += line->size() == kLineBytes - 1;
  }
  co_return n;
}

// CPU time and voluntary context switches of this process (every thread) so far.
struct Usage {
  double cpu_s = 0;
  double switches = 0;
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {s(u.ru_utime) + s(u.ru_stime), static_cast<double>(u.ru_nvcsw)};
  }
  Usage operator-(const Usage& o) const { return {cpu_s - o.cpu_s, switches - o.switches}; }
  Usage& operator+=(const Usage& o) {
    cpu_s += o.cpu_s;
    switches += o.switches;
    return *this;
  }
};

// The same lines as fixture_child writes, in a file that is removed at exit.
class LinesFile {
 public:
  LinesFile() {
    std::string pattern = "/tmp/korvel-bench-lines-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    path_ = pattern;
    std::string line(kLineBytes - 1, 'x');
    line += '\n';
    std::string block;
    for (int i = 0; i < 640; ++i) block += line;
    for (std::size_t done = 0; done < kLines; done += 640) {
      const std::size_t bytes = std::min<std::size_t>(640, kLines - done) * kLineBytes;
      if (::write(fd, block.data(), bytes) != static_cast<ssize_t>(bytes)) std::abort();
    }
    ::close(fd);
  }
  ~LinesFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `cat <file>` into a pipe, read to the end; the bytes read.
std::size_t cat_into_pipe(const std::string& file) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string prog = "cat";
  std::vector<char*> argv{prog.data(), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::size_t total = 0;
  if (rc == 0) {
    std::vector<char> buf(128 * 1024);
    for (;;) {
      const ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return total;
}

void run_child_lines(benchmark::State& state, bool take_at_hand) {
  korvel::runtime::Runtime rt(korvel::runtime::RuntimeOptions{.workers = static_cast<std::size_t>(state.range(0)),
                                                               .blocking_threads = 1});
  static const LinesFile file;
  ProcessSpec spec;
  spec.program = std::string(KORVEL_BINARY_DIR) + "/runtime/tests/fixtures/fixture_child";
  spec.args = {"lines", std::to_string(kLines), std::to_string(kLineBytes)};
  spec.cwd = "/tmp";
  double ours = 0, reference = 0;
  Usage our_usage, cat_usage;
  for (auto _ : state) {
    const Usage u0 = Usage::now();
    const auto t0 = Clock::now();
    // On a strand, as the session's actor and its reader run.
    auto got = boost::asio::co_spawn(rt.make_strand(), read_all(spec, take_at_hand), boost::asio::use_future).get();
    const auto t1 = Clock::now();
    const Usage u1 = Usage::now();
    const std::size_t bytes = cat_into_pipe(file.path());
    const auto t2 = Clock::now();
    const Usage u2 = Usage::now();
    our_usage += u1 - u0;
    cat_usage += u2 - u1;
    if (got != kLines || bytes != kLines * kLineBytes) {
      state.SkipWithError(("lines were lost, or the fixture or cat is missing: " + std::to_string(got) + " lines, " +
                           std::to_string(bytes) + " bytes").c_str());
      break;
    }
    const double our_s = std::chrono::duration<double>(t1 - t0).count();
    ours += our_s;
    reference += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(our_s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLines * kLineBytes));
  if (reference > 0) {
    state.counters["cat_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["time_ratio"] = ours / reference;
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["our_cpu_ms"] = our_usage.cpu_s * 1e3 / n;
    state.counters["our_sleeps"] = our_usage.switches / n;
    state.counters["cat_cpu_ms"] = cat_usage.cpu_s * 1e3 / n;
    state.counters["cat_sleeps"] = cat_usage.switches / n;
  }
}
void BM_ChildLines(benchmark::State& state) { run_child_lines(state, false); }
void BM_ChildLinesAtHandFirst(benchmark::State& state) { run_child_lines(state, true); }
BENCHMARK(BM_ChildLines)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ChildLinesAtHandFirst)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
