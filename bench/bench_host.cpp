// The host's costs: resident memory per open idle session (no CLI child runs before the first turn)
// and envelopes per second from a fake Claude Code that floods its output, through the session actor
// into the host's channel.
//
// Needs the fake CLI of the test fixtures: FAKE_CLAUDE_PROGRAM names it, else the default build's
// fixture (cmake --preset default && cmake --build build/default --target fixture_fake_claude).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "host/cli_host.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "fixtures/ratios.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using namespace std::chrono_literals;

std::string fake_claude() {
  if (const char* p = ::getenv("FAKE_CLAUDE_PROGRAM")) return p;
  const fs::path own = fs::path(KORVEL_BINARY_DIR) / "cli-bridge/tests/fixtures/fixture_fake_claude";
  if (fs::exists(own)) return own.string();
  return (fs::path(KORVEL_BINARY_DIR).parent_path() / "default/cli-bridge/tests/fixtures/fixture_fake_claude").string();
}

class NoRelay : public relay::ToolRelay {
 public:
  boost::asio::awaitable<relay::ToolResult> relay(relay::ToolCall) override {
    co_return relay::ToolResult::error("mcp_unavailable");
  }
};

// Bytes handed out by malloc and not yet freed.
std::size_t heap_bytes() { return ::mallinfo2().uordblks; }

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Bench {
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  fs::path dir;
  std::optional<host::CliHost> host;
  std::optional<messages::EnvelopeReceiver> envelopes;

  template <class F>
  auto block(F&& body) {
    return boost::asio::co_spawn(rt.make_strand(), std::forward<F>(body), boost::asio::use_future).get();
  }

  explicit Bench(runtime::EnvList env) {
    std::string pattern = (fs::temp_directory_path() / "korvel-bench-host-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    host::CliHostConfig cfg{dir / "cli", "/nonexistent/korvel-mcp", history::HistoryRoots{dir, dir}, 600s};
    auto [h, rx] = host::CliHost::create(cfg, std::make_shared<NoRelay>(), std::move(env), rt.executor());
    host.emplace(std::move(h));
    envelopes.emplace(std::move(rx));
  }
  ~Bench() {
    block([&]() -> runtime::Awaitable<void> { co_await host->close_all(); });
    host.reset();
    while (block([&]() -> runtime::Awaitable<std::optional<messages::Envelope>> { co_return co_await envelopes->receive(); })) {
    }
    fs::remove_all(dir);
  }

  boost::uuids::uuid open() {
    auto tools = boost::json::parse(R"([{"name":"echo","input_schema":{"type":"object"}}])").as_array();
    auto r = block([&]() -> runtime::Awaitable<boost::system::result<boost::uuids::uuid, host::HostError>> {
      std::optional<std::string> model("sonnet"), resume;
      co_return co_await host->open_session(provider::Provider::Claude, fake_claude(), "x", tools, model, resume);
    });
    if (!r) std::abort();
    return *r;
  }

  messages::TurnReply send(const boost::uuids::uuid& id, std::string text) {
    auto [tx, rx] = runtime::oneshot<messages::TurnReply>();
    auto sender = host->sessions().at(id).commands;
    return block([&]() -> runtime::Awaitable<messages::TurnReply> {
      messages::SessionCommand c{messages::SessionCommand::Send{std::move(text), {}, std::move(tx)}};
      co_await sender.send(std::move(c));
      auto answer = co_await rx.receive();
      if (!answer) co_return host::HostError::of(host::HostErrorKind::SessionClosed);
      co_return std::move(*answer);
    });
  }
};

// The most heap an open idle session may hold. A session that runs a turn costs its CLI process
// besides, hundreds of MB.
constexpr double kIdleSessionBoundKiB = 16;
// From this many sessions on the heap per session is an average that first-use allocations do not
// move, so the bound is checked.
constexpr std::size_t kBoundFromSessions = 100;

// Resident memory of N open idle sessions (actor, tool server with its listener, proxy, files).
void BM_IdleSessionMemory(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Bench b({});
    b.open();  // first-use allocations out of the measurement
    const std::size_t before = resident_bytes(), heap_before = heap_bytes();
    for (std::size_t i = 0; i < n; ++i) b.open();
    const std::size_t after = resident_bytes(), heap_after = heap_bytes();
    const double heap_kib =
        (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / 1024.0 / static_cast<double>(n);
    state.counters["heap_KiB_per_session"] = heap_kib;
    state.counters["bound_KiB"] = kIdleSessionBoundKiB;
    if (n >= kBoundFromSessions && heap_kib > kIdleSessionBoundKiB)
      state.SkipWithError(("an idle session holds " + std::to_string(heap_kib) + " KiB of heap").c_str());
    state.counters["sessions_open"] = static_cast<double>(b.host->sessions().size());
    state.counters["KiB_per_session"] = static_cast<double>(after - before) / 1024.0 / static_cast<double>(n);
    state.counters["resident_MiB"] = static_cast<double>(after) / 1048576.0;
  }
}
BENCHMARK(BM_IdleSessionMemory)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

struct NodeRun {
  double envelopes = 0;
  double seconds = 0;
};

// The Node.js host of bench/reference/host_flood.js on the same fake CLI and script: one untimed
// turn, then `turns` timed ones.
std::optional<NodeRun> node_flood(const std::string& script, std::size_t turns) {
  const fs::path js = fs::path(KORVEL_SAMPLES_DIR) / "../../bench/reference/host_flood.js";
  std::string quoted;
  for (char c : script) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string cmd = "FAKE_CLAUDE_SCRIPT=\"$(printf '" + quoted + "')\" node '" + js.string() + "' '" +
                          fake_claude() + "' " + std::to_string(turns);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  if (::pclose(p) != 0 || !got) return std::nullopt;
  char* end = nullptr;
  NodeRun r;
  r.envelopes = std::strtod(buf, &end);
  r.seconds = std::strtod(end, nullptr) / 1e9;
  if (r.envelopes <= 0 || r.seconds <= 0) return std::nullopt;
  return r;
}

// Envelopes per second: one turn whose CLI writes `count` text events as fast as the pipe takes
// them, through the session actor into the host's channel; in the same iteration, interleaved, the
// Node.js host on the same CLI and script, in turn (which goes first alternates). rate_ratio is the
// median over the iterations of our rate / the reference's rate, with the lowest and highest.
void BM_EnvelopeFlood(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  if (!fs::exists(fake_claude())) {
    state.SkipWithError("fake Claude Code not found: set FAKE_CLAUDE_PROGRAM");
    return;
  }
  const std::string script = "turn\ninit\nflood " + std::to_string(count) + "\nresult\n";
  Bench b({{"FAKE_CLAUDE_SCRIPT", script}});
  auto id = b.open();
  auto turn = [&]() -> std::size_t {
    if (!b.send(id, "go")) return 0;
    // One consumer coroutine, as the shell's forwarder is.
    return b.block([&]() -> runtime::Awaitable<std::size_t> {
      std::size_t n = 0;
      while (auto e = co_await b.envelopes->receive()) {
        ++n;
        const auto* bridge = std::get_if<messages::HostEvent::Bridge>(&e->event.value);
        if (bridge && std::holds_alternative<event::TurnDone>(bridge->event)) break;
      }
      co_return n;
    });
  };
  if (!turn()) {  // the CLI's start and first-use allocations out of the measurement, as for the reference
    state.SkipWithError("the turn did not start");
    return;
  }
  double received = 0, ours = 0;
  NodeRun node;
  std::vector<double> ratios;
  for (auto _ : state) {
    const bool node_first = ratios.size() % 2 == 1;
    std::optional<NodeRun> r;
    if (node_first) r = node_flood(script, 1);
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t n = turn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!n) {
      state.SkipWithError("the turn did not start");
      return;
    }
    received += static_cast<double>(n);
    ours += s;
    state.SetIterationTime(s);
    if (!node_first) r = node_flood(script, 1);
    if (!r) {
      state.SkipWithError("node or bench/reference/host_flood.js did not run");
      return;
    }
    node.envelopes += r->envelopes;
    node.seconds += r->seconds;
    ratios.push_back((static_cast<double>(n) / s) / (r->envelopes / r->seconds));
  }
  state.counters["envelopes_per_s"] = received / ours;
  state.counters["node_envelopes_per_s"] = node.envelopes / node.seconds;
  korvel::bench::report_pair_ratios(state, ratios, "rate_ratio");
}
BENCHMARK(BM_EnvelopeFlood)->Arg(200000)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
