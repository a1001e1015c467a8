// korvel-mcp speed: start of the program to its reply to "initialize", one tools/call round trip
// through a loopback host that answers at once (in-process client and through the program), and
// the resident memory of an idle sidecar.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/child.hpp"
#include "testing/test_host.hpp"
#include "host_client.hpp"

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

test::Reply answer(const test::Seen&) { return test::json_reply(200, R"({"call_id":"x","is_error":false,"result":"hi"})"); }

fs::path secret_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("korvel-mcp-bench-secret-" + std::to_string(::getpid()));
    std::ofstream(p) << "bench-secret";
    return p;
  }();
  return path;
}

std::vector<std::string> env_for(const test::TestHost& host) {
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
  test::TestHost host(answer);
  std::vector<double> us;
  for (auto _ : state) {
    auto start = clock_type::now();
    test::Child child(kProgram, {}, env_for(host));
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
    test::Child child("/bin/cat", {}, {});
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
  test::TestHost host(answer);
  test::Child child(kProgram, {}, env_for(host));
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
  test::TestHost host(answer);
  boost::asio::io_context io;
  host_client::HostClient client(io.get_executor(), host_client::HostConfig{host.url(), "bench-secret"});
  std::vector<double> us;
  for (auto _ : state) {
    auto start = clock_type::now();
    bool ok = false;
    boost::asio::co_spawn(io, client.call_tool("echo", {{"text", "hi"}}),
                          [&](std::exception_ptr, host_client::ToolCallResponse r) { ok = !r.is_error; });
    io.restart();
    io.run();
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    if (!ok) state.SkipWithError("tools/call failed");
  }
  report(state, us);
}
BENCHMARK(BM_CallInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Resident set of a sidecar that has answered initialize, tools/list and one call, then waits.
void BM_IdleResidentMemory(benchmark::State& state) {
  test::TestHost host([](const test::Seen& s) {
    if (s.method == "GET") return test::json_reply(200, "[" + test::tool_json("echo") + "]");
    return answer(s);
  });
  double kib = 0;
  for (auto _ : state) {
    test::Child child(kProgram, {}, env_for(host));
    child.send(kInitialize);
    child.line();
    child.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
    child.line();
    child.send(kCall);
    child.line();
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) kib = std::stod(line.substr(6));
  }
  state.counters["rss_kib"] = kib;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
