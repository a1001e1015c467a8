// Figures of the session event stream and of a whole tool call, measured in the real program and its
// real WebKitGTK window (run by hand under `xvfb-run -a`; not a test):
//  - EventLatency: from a CLI output line (a Claude Code text delta) to the page's "cli://event"
//    listener at a fixed offered rate: 1000 a second, and 100 a second as a streamed reply comes. The CLI child (bench_stream_cli) stamps each line with CLOCK_REALTIME just before its own
//    write. Arrival is stamped two ways: "page" reads the page's clock (performance.timeOrigin +
//    performance.now(), coarse in WebKit; its step is reported as page_res_ms, its offset to
//    CLOCK_REALTIME measured against the native clock beforehand); "native" has the listener of every
//    tenth event call the at-once command bench_clock, whose handler reads CLOCK_REALTIME on the main
//    thread, and subtracts half of that command's idle round trip (reported as clock_rtt_us).
//  - EventRate: higher offered rates and an unpaced flood: whether every event arrives ("lost" and
//    "seq_gaps" count what did not, or not in order), the rate at which the page received them, and
//    the latency meanwhile.
//  - HostStage: the first part of the same road alone, in this process: the real CliHost with the
//    same CLI child, from the line's write to the envelope leaving the host's channel, and the cost of
//    writing the envelope's "cli://event" text (the forwarder's work). What EventLatency adds to it is
//    the forwarder's hand-over to the main thread, the script evaluation and the web process.
//  - ShellStage: the other part alone: bench_desktop emits stamped "bench://probe" events from a
//    thread of its own at the same rate, as the forwarder does; from emit to the page's listener
//    (page clock), and from emit to the main thread's turn for it ("to_main_*").
//  - ShellFlood: items a second that the page takes from an unpaced emitter, one item per event or ten
//    (the cost of a delivery against the cost of an item; the shell delivers one envelope per event).
//  - ToolCall: MCP tools/call rounds from the fake CLI through the real korvel-mcp, the host, the page
//    (whose listener answers every "cli://tool-call" at once with cli_tool_result) and back, each
//    timed by the fake CLI from request line to reply line; split at the page's listener (page clock)
//    into the way there ("to_page_*") and back ("back_*").
// The program is bench_desktop (the fixture program plus bench_clock) with a "claude" on the PATH that
// answers the readiness probes from the recorded samples and runs bench_stream_cli for sessions.
// The figures depend on the machine's load (printed at start and end): run it on a quiet machine.
//   cmake --preset bench -B build/<dir> && cmake --build build/<dir> --target bench_event_stream
//   cd build/<dir> && xvfb-run -a ./bench/bench_event_stream [--benchmark_filter=EventLatency]
// STREAMBENCH_DUMP=<directory> writes each stream's "<written ns> <latency ms>" lines there.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "cli/event_payload.hpp"
#include "common/json.hpp"
#include "host/cli_host.hpp"
#include "runtime/oneshot.hpp"
#include "fixtures/window_rig.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace korvel::bench;

std::string load_average() {
  std::string s = read_text("/proc/loadavg");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}


// The real CliHost in this process, with one Claude Code session whose CLI is bench_stream_cli.
class HostRig {
  class NoRelay : public korvel::relay::ToolRelay {
   public:
    boost::asio::awaitable<korvel::relay::ToolResult> relay(korvel::relay::ToolCall) override {
      co_return korvel::relay::ToolResult::error("mcp_unavailable");
    }
  };

  korvel::runtime::Runtime rt_;  // the program's own options
  fs::path dir_;
  std::optional<korvel::host::CliHost> host_;
  std::optional<korvel::messages::EnvelopeReceiver> envelopes_;
  boost::uuids::uuid id_{};

  template <class F>
  auto block(F&& body) {
    return boost::asio::co_spawn(rt_.make_strand(), std::forward<F>(body), boost::asio::use_future).get();
  }

 public:
  std::string error;

  HostRig() {
    char tmpl[] = "/tmp/korvel-streambench-host-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    korvel::host::CliHostConfig cfg{dir_ / "cli", "/nonexistent/korvel-mcp", korvel::history::HistoryRoots{dir_, dir_},
                                    std::chrono::seconds(600)};
    auto [h, rx] = korvel::host::CliHost::create(cfg, std::make_shared<NoRelay>(), {}, rt_.executor());
    host_.emplace(std::move(h));
    envelopes_.emplace(std::move(rx));
    auto tools = boost::json::parse(R"([{"name":"bench_echo","input_schema":{"type":"object"}}])").as_array();
    auto r = block([&]() -> korvel::runtime::Awaitable<boost::system::result<boost::uuids::uuid, korvel::host::HostError>> {
      std::optional<std::string> model, resume;
      co_return co_await host_->open_session(korvel::provider::Provider::Claude, stream_cli(), "", tools, model, resume);
    });
    if (!r) error = "open_session failed";
    else id_ = *r;
  }
  ~HostRig() {
    if (host_) block([&]() -> korvel::runtime::Awaitable<void> { co_await host_->close_all(); });
    host_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

  // One paced stream turn: per text event the host stage's latency and the payload writing time.
  std::string stream(std::uint64_t rate, std::uint64_t count, std::vector<double>& host_ms, std::vector<double>& write_us) {
    auto [tx, rx] = korvel::runtime::oneshot<korvel::messages::TurnReply>();
    auto sender = host_->sessions().at(id_).commands;
    std::string text = "STREAMBENCH stream " + std::to_string(rate) + " " + std::to_string(count);
    auto reply = block([&]() -> korvel::runtime::Awaitable<bool> {
      korvel::messages::SessionCommand c{korvel::messages::SessionCommand::Send{std::move(text), {}, std::move(tx)}};
      co_await sender.send(std::move(c));
      auto answer = co_await rx.receive();
      co_return answer && answer->has_value();
    });
    if (!reply) return "the turn did not start";
    // One consumer, as the shell's forwarder is.
    return block([&]() -> korvel::runtime::Awaitable<std::string> {
      while (auto e = co_await envelopes_->receive()) {
        const std::int64_t now = realtime_ns();
        const auto* bridge = std::get_if<korvel::messages::HostEvent::Bridge>(&e->event.value);
        if (!bridge) continue;
        if (std::holds_alternative<korvel::event::TurnDone>(bridge->event)) co_return std::string();
        const auto* t = std::get_if<korvel::event::Text>(&bridge->event);
        if (!t) continue;
        auto sp = t->text.find(' ');
        host_ms.push_back(static_cast<double>(now - to_i64(std::string_view(t->text).substr(sp + 1))) / 1e6);
        const auto a = std::chrono::steady_clock::now();
        std::string payload = korvel::cli::cli_event_payload(*e);
        const auto b = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(payload);
        write_us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
      }
      co_return std::string("the envelope channel closed");
    });
  }
};

// Lines printed after the benchmark table.
std::vector<std::string>& notes() {
  static std::vector<std::string> n;
  return n;
}

// CPU time per received event of every thread that used any, busiest first.
void note_cpu(const std::string& what, const CpuTicks& before, const CpuTicks& after, std::uint64_t events) {
  if (!events) return;
  const double tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, ticks] : after) {
    auto it = before.find(name);
    const long used = ticks - (it == before.end() ? 0 : it->second);
    if (used > 0) rows.emplace_back(static_cast<double>(used) * tick_us / static_cast<double>(events), name);
  }
  std::sort(rows.rbegin(), rows.rend());
  std::string line = what + ": CPU per event (us):";
  for (const auto& [us, name] : rows) line += " " + name + " " + std::to_string(static_cast<int>(us + 0.5)) + ";";
  notes().push_back(line);
}

std::unique_ptr<Rig>& rig_slot() {
  static std::unique_ptr<Rig> rig;
  return rig;
}

Rig& rig() {
  auto& r = rig_slot();
  if (!r) r = std::make_unique<Rig>();
  return *r;
}

void latency_counters(benchmark::State& state, std::vector<double> all) {
  std::sort(all.begin(), all.end());
  state.counters["p50_ms"] = percentile(all, 0.50);
  state.counters["p90_ms"] = percentile(all, 0.90);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["max_ms"] = all.empty() ? 0 : all.back();
}

// range(0): offered events a second (0: unpaced flood); range(1): events per turn; range(2): 1 for
// native arrival stamps, 0 for the page clock.
void stream_benchmark(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error().empty()) return state.SkipWithError(r.error().c_str());
  const auto rate = static_cast<std::uint64_t>(state.range(0)), count = static_cast<std::uint64_t>(state.range(1));
  const bool native = state.range(2) != 0;
  std::vector<double> all;
  std::uint64_t received = 0, lost = 0, disorder = 0, gaps = 0;
  double sent_rate = 0, received_rate = 0;
  const CpuTicks cpu_before = r.cpu();
  for (auto _ : state) {
    StreamRun run = r.stream(rate, count, native);
    if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
    auto sorted = run.latency_ms;
    std::sort(sorted.begin(), sorted.end());
    state.SetIterationTime(percentile(sorted, 0.5) / 1e3);
    all.insert(all.end(), run.latency_ms.begin(), run.latency_ms.end());
    received += run.received;
    lost += run.lost;
    disorder += run.disorder;
    gaps += run.seq_gaps;
    sent_rate += run.sent_rate;
    received_rate += run.received_rate;
  }
  note_cpu("stream at " + std::to_string(rate) + "/s (" + (native ? "native stamps" : "page clock") + ")", cpu_before, r.cpu(), received);
  latency_counters(state, std::move(all));
  const double iterations = static_cast<double>(state.iterations());
  state.counters["received"] = static_cast<double>(received);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["disorder"] = static_cast<double>(disorder);
  state.counters["seq_gaps"] = static_cast<double>(gaps);
  state.counters["sent_per_s"] = sent_rate / iterations;
  state.counters["recv_per_s"] = received_rate / iterations;
  if (native) state.counters["clock_rtt_us"] = r.clock_rtt_us();
  else state.counters["page_res_ms"] = r.page_step_ms();
}

// range(0): offered events a second; range(1): events per turn.
void host_stage_benchmark(benchmark::State& state) {
  HostRig h;
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  std::vector<double> all, write_us;
  for (auto _ : state) {
    std::vector<double> ms;
    if (auto e = h.stream(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)), ms, write_us);
        !e.empty())
      return state.SkipWithError(e.c_str());
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    state.SetIterationTime(percentile(sorted, 0.5) / 1e3);
    all.insert(all.end(), ms.begin(), ms.end());
  }
  state.counters["received"] = static_cast<double>(all.size());
  latency_counters(state, std::move(all));
  std::sort(write_us.begin(), write_us.end());
  state.counters["payload_p50_us"] = percentile(write_us, 0.5);
  state.counters["payload_p99_us"] = percentile(write_us, 0.99);
}

// range(0): events a second; range(1): events per iteration; range(2) as for stream_benchmark.
void shell_stage_benchmark(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error().empty()) return state.SkipWithError(r.error().c_str());
  std::vector<double> emit_all, main_all;
  for (auto _ : state) {
    std::vector<double> emit_ms;
    if (auto e = r.shell_probe(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)),
                               state.range(2) != 0, emit_ms, main_all);
        !e.empty())
      return state.SkipWithError(e.c_str());
    auto sorted = emit_ms;
    std::sort(sorted.begin(), sorted.end());
    state.SetIterationTime(percentile(sorted, 0.5) / 1e3);
    emit_all.insert(emit_all.end(), emit_ms.begin(), emit_ms.end());
  }
  state.counters["received"] = static_cast<double>(emit_all.size());
  latency_counters(state, std::move(emit_all));
  std::sort(main_all.begin(), main_all.end());
  state.counters["to_main_p50_ms"] = percentile(main_all, 0.5);
  state.counters["to_main_p90_ms"] = percentile(main_all, 0.9);
  state.counters["to_main_p99_ms"] = percentile(main_all, 0.99);
}

// How many items a second the page takes from an unpaced emitter, one item per event (range(0) 1) or
// range(0) items per event: the cost of one delivery against the cost of one item.
void shell_flood_benchmark(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error().empty()) return state.SkipWithError(r.error().c_str());
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kItems = 40000;
  std::vector<double> ms, main_ms;
  double rate = 0;
  const CpuTicks cpu_before = r.cpu();
  for (auto _ : state) {
    if (auto e = r.shell_probe(0, kItems, false, ms, main_ms, batch, &rate); !e.empty()) return state.SkipWithError(e.c_str());
    state.SetIterationTime(static_cast<double>(kItems) / rate);
  }
  note_cpu("unpaced probe, " + std::to_string(batch) + " per event", cpu_before, r.cpu(), kItems);
  state.counters["recv_items_per_s"] = rate;
  latency_counters(state, std::move(ms));
}

// Each iteration is one turn of 40 calls (a turn admits no more); one turn before the timing starts
// the sidecar and warms the path.
void tool_call_benchmark(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error().empty()) return state.SkipWithError(r.error().c_str());
  constexpr std::uint64_t kCalls = 40;
  std::vector<double> warm, all, to_page, back;
  std::uint64_t failed = 0;
  if (auto e = r.tool_calls(kCalls, warm, failed, to_page, back); !e.empty()) return state.SkipWithError(e.c_str());
  failed = 0;
  to_page.clear();
  back.clear();
  for (auto _ : state) {
    std::vector<double> ms;
    if (auto e = r.tool_calls(kCalls, ms, failed, to_page, back); !e.empty()) return state.SkipWithError(e.c_str());
    state.SetIterationTime(std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()) / 1e3);
    all.insert(all.end(), ms.begin(), ms.end());
  }
  state.counters["calls"] = static_cast<double>(all.size());
  state.counters["failed"] = static_cast<double>(failed);
  latency_counters(state, std::move(all));
  std::sort(to_page.begin(), to_page.end());
  std::sort(back.begin(), back.end());
  state.counters["to_page_p50_ms"] = percentile(to_page, 0.5);
  state.counters["to_page_p99_ms"] = percentile(to_page, 0.99);
  state.counters["back_p50_ms"] = percentile(back, 0.5);
  state.counters["back_p99_ms"] = percentile(back, 0.99);
}

void register_all() {
  using benchmark::RegisterBenchmark;
  for (int native : {0, 1})
    RegisterBenchmark(native ? "EventLatency/native_stamp" : "EventLatency/page_clock", stream_benchmark)
        ->Args({1000, 5000, native})->ArgNames({"rate", "events", "native"})
        ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  // A reply streamed as a model service writes it: about a hundred text deltas a second.
  for (int native : {0, 1})
    RegisterBenchmark(native ? "EventLatency/streamed_reply/native_stamp" : "EventLatency/streamed_reply/page_clock",
                      stream_benchmark)
        ->Args({100, 500, native})->ArgNames({"rate", "events", "native"})
        ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (auto [rate, count] : std::vector<std::pair<int, int>>{{2000, 10000}, {5000, 20000}, {10000, 30000},
                                                              {20000, 40000}, {0, 40000}})
    RegisterBenchmark("EventRate", stream_benchmark)
        ->Args({rate, count, 0})->ArgNames({"rate", "events", "native"})
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  RegisterBenchmark("HostStage", host_stage_benchmark)
      ->Args({1000, 5000})->ArgNames({"rate", "events"})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (int native : {0, 1})
    RegisterBenchmark(native ? "ShellStage/native_stamp" : "ShellStage/page_clock", shell_stage_benchmark)
        ->Args({1000, 5000, native})->ArgNames({"rate", "events", "native"})
        ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (int batch : {1, 10})
    RegisterBenchmark("ShellFlood", shell_flood_benchmark)
        ->Arg(batch)->ArgName("per_event")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  RegisterBenchmark("ToolCall", tool_call_benchmark)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("loadavg_at_start", load_average());
  benchmark::RunSpecifiedBenchmarks();
  if (auto& r = rig_slot(); r && r->error().empty())
    note_cpu("idle, for two seconds (so \"per event\" reads as per 1000 events)", r->idle_before(), r->idle_after(), 2000);
  rig_slot().reset();
  for (const auto& n : notes()) std::printf("%s\n", n.c_str());
  std::printf("loadavg at end: %s\n", load_average().c_str());
  benchmark::Shutdown();
  return 0;
}
