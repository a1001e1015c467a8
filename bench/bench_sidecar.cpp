// korvel-mcp speed: start of the program to its reply to "initialize" (and beside it, in the same
// run, spawning /bin/true), one tools/call round trip through a loopback host that answers at once
// (in-process client and through the program), tool calls of 1 KB to 256 KB of arguments through
// korvel-mcp and a session's tool server beside an MCP server on the official TypeScript SDK that
// forwards the same call by fetch, and the resident memory of the sidecar.
// Run: build/bench/bench/bench_sidecar --benchmark_repetitions=5
// The SDK is installed with npm into <build>/mcp-shim/npm on first use, as the interop test does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child.hpp"
#include "testing/test_host.hpp"
#include "host_client.hpp"
#include "fixtures/tool_session.hpp"
#include "fixtures/ratios.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel::mcp;
using clock_type = std::chrono::steady_clock;

const std::string kProgram = KORVEL_BINARY_DIR "/mcp-shim/korvel-mcp";
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})"
                          "\n";

korvel::testing::Reply answer(const korvel::testing::Seen&) { return korvel::testing::json_reply(200, R"({"call_id":"x","is_error":false,"result":"hi"})"); }

fs::path secret_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("korvel-mcp-bench-secret-" + std::to_string(::getpid()));
    std::ofstream(p) << "bench-secret";
    return p;
  }();
  return path;
}

std::vector<std::string> env_for(const korvel::testing::TestHost& host) {
  return {"KORVEL_HOST_URL=" + host.url(), "KORVEL_SECRET_FILE=" + secret_file().string()};
}

// Per-iteration times as percentiles, in microseconds.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}

void BM_StartToInitializeReply(benchmark::State& state) {
  korvel::testing::TestHost host(answer);
  std::vector<double> us;
  for (auto _ : state) {
    auto start = clock_type::now();
    korvel::testing::Child child(kProgram, {}, env_for(host));
    child.send(kInitialize);
    auto reply = child.line();
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    if (!reply) state.SkipWithError("no reply to initialize");
    state.PauseTiming();
    child.close_input();
    child.wait();
    state.ResumeTiming();
  }
  report(state, us);
}
BENCHMARK(BM_StartToInitializeReply)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same spawn, write and read with /bin/cat echoing the line: what the machine itself costs.
void BM_StartBaselineCat(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    auto start = clock_type::now();
    korvel::testing::Child child("/bin/cat", {}, {});
    child.send(kInitialize);
    auto reply = child.line();
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    if (!reply) state.SkipWithError("no echo");
    state.PauseTiming();
    child.close_input();
    child.wait();
    state.ResumeTiming();
  }
  report(state, us);
}
BENCHMARK(BM_StartBaselineCat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CallThroughSidecar(benchmark::State& state) {
  korvel::testing::TestHost host(answer);
  korvel::testing::Child child(kProgram, {}, env_for(host));
  child.send(kInitialize);
  child.line();
  std::vector<double> us;
  for (auto _ : state) {
    auto start = clock_type::now();
    child.send(kCall);
    auto reply = child.line();
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    if (!reply) state.SkipWithError("no reply to tools/call");
  }
  report(state, us);
}
BENCHMARK(BM_CallThroughSidecar)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CallInProcess(benchmark::State& state) {
  korvel::testing::TestHost host(answer);
  boost::asio::io_context io;
  host_client::HostClient client(io.get_executor(), host_client::HostConfig{host.url(), "bench-secret"});
  std::vector<double> us;
  for (auto _ : state) {
    auto start = clock_type::now();
    bool ok = false;
    boost::asio::co_spawn(io, client.call_tool("echo", R"({"text":"hi"})"),
                          [&](std::exception_ptr, host_client::ToolCallResponse r) { ok = !r.is_error; });
    io.restart();
    io.run();
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    if (!ok) state.SkipWithError("tools/call failed");
  }
  report(state, us);
}
BENCHMARK(BM_CallInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();


double micros_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// Start to the reply to "initialize", and in the same iteration the floor of any program start:
// spawning /bin/true (with the same three pipes) and waiting for its exit.
void BM_StartVsTrue(benchmark::State& state) {
  korvel::testing::TestHost host(answer);
  std::vector<double> ours_us, true_us;
  for (auto _ : state) {
    auto start = clock_type::now();
    {
      korvel::testing::Child child(kProgram, {}, env_for(host));
      child.send(kInitialize);
      auto reply = child.line();
      ours_us.push_back(micros_since(start));
      if (!reply) state.SkipWithError("no reply to initialize");
      child.close_input();
      child.wait();
    }
    start = clock_type::now();
    korvel::testing::Child floor("/bin/true", {}, {});
    floor.wait();
    true_us.push_back(micros_since(start));
  }
  state.counters["ours_p50_us"] = korvel::bench::median(ours_us);
  state.counters["true_p50_us"] = korvel::bench::median(true_us);
  state.counters["ratio"] = korvel::bench::median(ours_us) / korvel::bench::median(true_us);
}
BENCHMARK(BM_StartVsTrue)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory of a sidecar that has answered initialize, tools/list and a small call: its resident set
// while it waits and its peak (VmHWM); then its peak after one call with 256 KB of arguments.
void BM_ResidentMemory(benchmark::State& state) {
  korvel::testing::TestHost host([](const korvel::testing::Seen& s) {
    if (s.method == "GET") return korvel::testing::json_reply(200, "[" + korvel::testing::tool_json("echo") + "]");
    return answer(s);
  });
  const std::string large = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":)" +
                            korvel::bench::call_arguments(262'144) + "}}\n";
  double rss_kib = 0, peak_kib = 0, large_kib = 0;
  for (auto _ : state) {
    korvel::testing::Child child(kProgram, {}, env_for(host));
    child.send(kInitialize);
    child.line();
    child.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
    child.line();
    child.send(kCall);
    child.line();
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) rss_kib = std::stod(line.substr(6));
    peak_kib = static_cast<double>(child.peak_rss()) / 1024;
    child.send(large);
    if (!child.line()) state.SkipWithError("no reply to the large call");
    large_kib = static_cast<double>(child.peak_rss()) / 1024;
  }
  state.counters["rss_kib"] = rss_kib;
  state.counters["peak_kib"] = peak_kib;
  state.counters["peak_after_256k_call_kib"] = large_kib;
}
BENCHMARK(BM_ResidentMemory)->Iterations(5)->Unit(benchmark::kMillisecond);

const fs::path kSdkDir = fs::path(KORVEL_BINARY_DIR) / "mcp-shim" / "npm";
const fs::path kReferenceScript = fs::path(__FILE__).parent_path() / "reference" / "sdk_forward_server.mjs";

// The forwarding reference beside node_modules, so that its imports resolve; empty when the SDK
// cannot be installed.
fs::path sdk_reference() {
  if (!fs::exists(kSdkDir / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    fs::create_directories(kSdkDir);
    korvel::testing::Child npm("/usr/bin/env",
                    {"npm", "install", "--prefix", kSdkDir.string(), "--no-save", "--no-package-lock", "--no-audit",
                     "--no-fund", "@modelcontextprotocol/sdk@1.32.2"},
                    {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp")});
    npm.close_input();
    npm.rest_of_output(std::chrono::seconds(120));
    if (npm.wait(std::chrono::seconds(10)) != 0) return {};
  }
  fs::path script = kSdkDir / "sdk_forward_server.mjs";
  fs::copy_file(kReferenceScript, script, fs::copy_options::overwrite_existing);
  return script;
}

// An MCP server on stdio that has answered initialize and been told it is initialized.
std::unique_ptr<korvel::testing::Child> started(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env) {
  auto child = std::make_unique<korvel::testing::Child>(program, args, env);
  child->send(kInitialize);
  if (!child->line(std::chrono::seconds(30))) return nullptr;
  child->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  return child;
}

// One tools/call with arguments of the given size (source-like text, or plain letters) through
// korvel-mcp and a session's tool server, then the same line through the SDK reference and the same
// server, in every iteration.
void BM_CallVsSdk(benchmark::State& state) {
  const fs::path script = sdk_reference();
  if (script.empty()) {
    state.SkipWithError("the MCP SDK could not be installed with npm");
    return;
  }
  korvel::bench::Session host(1);
  const std::vector<std::string> env = {"KORVEL_HOST_URL=" + host.url(),
                                        "KORVEL_SECRET_FILE=" + host.server->secret_path().string()};
  auto ours = started(kProgram, {}, env);
  auto reference = started("/usr/bin/node", {script.string()}, env);
  if (!ours || !reference) {
    state.SkipWithError("a server did not answer initialize");
    return;
  }
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":)" +
                           korvel::bench::call_arguments(static_cast<std::size_t>(state.range(0)), state.range(1) != 0) +
                           "}}\n";
  std::vector<double> ours_us, sdk_us;
  std::size_t errors = 0;
  auto call = [&](korvel::testing::Child& server, std::vector<double>& into) {
    host.next_turn();
    auto start = clock_type::now();
    server.send(line);
    auto reply = server.line();
    into.push_back(micros_since(start));
    if (!reply || reply->find(R"("isError":false)") == std::string::npos) ++errors;
  };
  for (auto _ : state) {
    call(*ours, ours_us);
    call(*reference, sdk_us);
  }
  state.counters["ours_p50_us"] = korvel::bench::median(ours_us);
  state.counters["sdk_p50_us"] = korvel::bench::median(sdk_us);
  state.counters["ratio"] = korvel::bench::median(ours_us) / korvel::bench::median(sdk_us);
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_CallVsSdk)
    ->ArgNames({"bytes", "source_like"})
    ->ArgsProduct({{1 << 10, 1 << 12, 1 << 14, 1 << 16, 1 << 18}, {1}})
    ->Args({1 << 18, 0})
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
