// Events per second that reach the page without loss, and their latency against the rate: our shell
// (this program run with --shell-child: a window of the shell whose page listens to one event, fed
// from a thread through App::emit) against a bare WebKitGTK program that evaluates one script per
// event (reference/bare_webkit.cpp). Both count in the same page script, run one after the other in
// each iteration, and print one report line. Run under xvfb-run -a -s "-screen 0 1920x1080x24".
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reference/bare_webkit_page.hpp"
#include "reference/bare_webkit_sender.hpp"
#include "shell/app.hpp"
#include "fixtures/ratios.hpp"

extern char** environ;

namespace {

using namespace korvel;
using Report = std::map<std::string, double>;

const std::string kBare = KORVEL_BINARY_DIR "/bench/bench_bare_webkit";

// The shell side: one window whose page listens to "bench"; the burst starts once it listens.
int shell_child(int argc, char** argv) {
  const bench::SenderOptions options = bench::sender_options(argc, argv, 2);
  shell::Context ctx;
  ctx.assets = &shell::embedded_assets();
  auto authority = shell::AccessAuthority::resolve(
      shell::builtin_manifests(), {shell::Capability{"bench", true, {"main"}, {"core:event:default"}}});
  if (!authority) return 2;
  ctx.authority = std::move(*authority);
  std::optional<std::thread> sender;
  shell::Builder builder;
  builder.invoke_handler([&](shell::App& app, shell::Call& call) {
    if (call.command == "bench_ready") {
      if (!sender) sender.emplace([app, options] { bench::send_events(options, [&](std::string p) { app.emit("bench", std::move(p)); }); });
    } else if (call.command == "bench_report") {
      auto it = call.args.find("text");
      std::printf("%s\n", it != call.args.end() && it->value().is_string() ? it->value().get_string().c_str() : "no report");
      std::fflush(stdout);
      app.exit(0);
    } else {
      return false;
    }
    call.reply.send(shell::Outcome::success("null"));
    return true;
  });
  builder.setup([](shell::App& app) -> boost::system::result<void, shell::Error> {
    shell::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "page rate";
    // Listens once the document is parsed, as a page's own scripts would.
    w.init_script = std::string(bench::kCountingScript) + R"(
      window.__benchReport = function (t) { window.__KORVEL__.invoke('bench_report', {text: t}); };
      window.addEventListener('DOMContentLoaded', function () {
        window.__KORVEL__.event.listen('bench', function (e) { window.__benchHandle(e.payload); })
          .then(function () { return window.__KORVEL__.invoke('bench_ready'); });
      });
    )";
    return app.create_window(std::move(w));
  });
  auto app = builder.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().text.c_str());
    return 1;
  }
  std::thread timeout([a = *app] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    std::printf("timeout\n");
    std::fflush(stdout);
    a.exit(1);
  });
  timeout.detach();
  const int code = app->run([](shell::App&, shell::RunEvent) {});
  if (sender) sender->join();
  return code;
}

// Runs one program to its end; its report line as numbers, or an error text under "error".
Report run_program(const std::vector<std::string>& args, std::string& error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return error = "no pipe", Report{};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return error = "cannot start " + args[0], Report{};
  int status = 0;
  waitpid(pid, &status, 0);
  Report r;
  std::istringstream in(out);
  for (std::string kv; in >> kv;)
    if (auto eq = kv.find('='); eq != std::string::npos) r[kv.substr(0, eq)] = std::stod(kv.substr(eq + 1));
  if (!r.count("received") || !r.count("elapsed_us")) error = args[0] + " reported: " + out;
  return r;
}

struct Side {
  std::string name;
  std::vector<std::string> command;
  double events = 0, elapsed_us = 0, lost = 0, out_of_order = 0;
  std::vector<double> p50, p99;
};

// One iteration runs each program once with the same events; per side, the events per second that
// arrived (all of them, in order, or the loss is counted) and the median of the runs' latencies.
void page_rate(benchmark::State& state, long count, long rate) {
  const std::vector<std::string> tail = {std::to_string(count), std::to_string(rate), "200"};
  Side sides[2];
  sides[0].name = "shell";
  sides[0].command = {"/proc/self/exe", "--shell-child"};
  sides[1].name = "bare";
  sides[1].command = {kBare};
  for (auto& s : sides) s.command.insert(s.command.end(), tail.begin(), tail.end());
  for (auto _ : state) {
    double elapsed = 0;
    for (auto& s : sides) {
      std::string error;
      const Report r = run_program(s.command, error);
      if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
      s.events += r.at("received");
      s.elapsed_us += r.at("elapsed_us");
      s.lost += static_cast<double>(count) - r.at("received");
      s.out_of_order += r.at("in_order") == 1 ? 0 : 1;
      s.p50.push_back(r.at("p50_us"));
      s.p99.push_back(r.at("p99_us"));
      elapsed += r.at("elapsed_us");
    }
    state.SetIterationTime(elapsed / 1e6);
  }
  double eps[2];
  for (int i = 0; i < 2; ++i) {
    const Side& s = sides[i];
    eps[i] = s.elapsed_us > 0 ? s.events / (s.elapsed_us / 1e6) : 0;
    const std::string& n = s.name;
    state.counters[n + "_events_per_s"] = eps[i];
    state.counters[n + "_p50_us"] = korvel::bench::median(s.p50);
    state.counters[n + "_p99_us"] = korvel::bench::median(s.p99);
    state.counters[n + "_lost"] = s.lost;
    state.counters[n + "_out_of_order_runs"] = s.out_of_order;
  }
  state.counters["ratio"] = eps[1] > 0 ? eps[0] / eps[1] : 0;
}

void register_all() {
  benchmark::RegisterBenchmark("PageRate/unpaced", page_rate, 20000L, 0L)
      ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (long rate : {1000L, 10000L, 20000L})
    benchmark::RegisterBenchmark(("PageLatency/rate:" + std::to_string(rate)).c_str(), page_rate, rate * 2, rate)
        ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--shell-child") return shell_child(argc, argv);
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
