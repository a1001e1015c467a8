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
#include "runtime/runtime.hpp"
#include "testing/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using korvel::testing::DesktopSession;
using korvel::testing::SessionOptions;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string load_average() {
  std::string s = read_text("/proc/loadavg");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string quote(std::string_view s) {
  std::string q;
  korvel::json::append_string(q, s);
  return q;
}

// Nearest-rank percentile of a sorted sample.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return percentile(v, 0.5);
}

std::int64_t to_i64(std::string_view s) {
  std::int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

fs::path stream_cli() { return korvel::testing::binary_dir() / "bench/bench_stream_cli"; }

// The page's side: a recorder of "cli://event" arrivals and an at-once answerer of "cli://tool-call".
constexpr const char* kPageScript = R"JS(
const done = arguments[arguments.length - 1];
const K = window.__KORVEL__;
const sb = window.__sb = {mode: 'page', seq: [], text: [], page: [], stamp: [], pendingStamps: 0, done: 0,
                          calls: 0, answered: 0, errors: [], probe: []};
sb.reset = mode => {
  sb.mode = mode; sb.seq = []; sb.text = []; sb.page = []; sb.stamp = []; sb.pendingStamps = 0; sb.errors = [];
  sb.calls = 0; sb.answered = 0; sb.probe = [];
};
Promise.all([
  K.event.listen('cli://event', e => {
    const t = performance.timeOrigin + performance.now();
    const p = e.payload, ev = p.event;
    sb.seq.push(p.seq);
    if (ev.type === 'bridge' && ev.data.type === 'text') {
      sb.text.push(ev.data.data.text);
      sb.page.push(t);
      // Every tenth event only: a stamp is one more round trip through the main thread.
      if (sb.mode === 'native' && sb.text.length % 10 === 1) {
        const i = sb.text.length - 1;
        sb.pendingStamps++;
        K.invoke('bench_clock').then(ns => { sb.stamp.push([i, ns]); sb.pendingStamps--; },
                                     err => { sb.errors.push(String(err)); sb.pendingStamps--; });
      }
    } else if (ev.type === 'bridge' && ev.data.type === 'turn_done') {
      sb.done++;
      if (ev.data.data.error) sb.errors.push('turn error: ' + ev.data.data.error);
    } else if (ev.type === 'violation' || ev.type === 'turn_error') {
      sb.errors.push(JSON.stringify(ev));
    }
  }),
  K.event.listen('bench://probe', e => {
    const t = performance.timeOrigin + performance.now();
    if (Array.isArray(e.payload)) {
      for (const item of e.payload) sb.probe.push([item.i, item.t, t]);
      return;
    }
    sb.probe.push([e.payload.i, e.payload.t, t]);
    if (sb.mode === 'native' && sb.probe.length % 10 === 1) {
      const i = sb.probe.length - 1;
      sb.pendingStamps++;
      K.invoke('bench_clock').then(ns => { sb.stamp.push([i, ns]); sb.pendingStamps--; },
                                   err => { sb.errors.push(String(err)); sb.pendingStamps--; });
    }
  }),
  K.event.listen('cli://tool-call', e => {
    const p = e.payload;
    sb.calls++;
    sb.page.push(performance.timeOrigin + performance.now());
    K.invoke('cli_tool_result', {turnId: p.turnId, callId: p.callId, ok: true,
                                 result: {content: [{type: 'text', text: 'ok'}]}})
      .then(() => sb.answered++, err => sb.errors.push(JSON.stringify(err)));
  }),
]).then(() => done(true), err => done(String(err)));
)JS";

// The page clock's offset to CLOCK_REALTIME and step, and bench_clock's idle round trip.
constexpr const char* kCalibrateScript = R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  const K = window.__KORVEL__;
  for (let i = 0; i < 50; i++) await K.invoke('bench_clock');
  const r = [];
  for (let i = 0; i < 400; i++) {
    const a = performance.timeOrigin + performance.now();
    const ns = await K.invoke('bench_clock');
    const b = performance.timeOrigin + performance.now();
    r.push([a, ns, b]);
  }
  const steps = [];
  let last = performance.now();
  while (steps.length < 20) {
    const n = performance.now();
    if (n !== last) { steps.push(n - last); last = n; }
  }
  done({r: r, steps: steps});
})().catch(e => done(String(e)));
)JS";

// CPU time (clock ticks) of every thread of a process and its descendants, keyed "process/thread".
using CpuTicks = std::map<std::string, long>;

std::string comm_of(const fs::path& stat_text_file, long* ticks) {
  std::string st = read_text(stat_text_file);
  auto open = st.find('('), close = st.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  std::istringstream rest(st.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  if (ticks) *ticks = utime + stime;
  return st.substr(open + 1, close - open - 1);
}

void cpu_snapshot(int pid, CpuTicks& out) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string pname = comm_of(proc / "stat", nullptr);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    long ticks = 0;
    std::string tname = comm_of(task.path() / "stat", &ticks);
    if (task.path().filename() == std::to_string(pid)) tname = "main";  // others inherit its name
    out[pname + "/" + tname] += ticks;
  }
  std::istringstream kids(read_text(proc / "task" / std::to_string(pid) / "children"));
  for (int k; kids >> k;) cpu_snapshot(k, out);
}

struct StreamRun {
  std::string error;
  std::uint64_t received = 0;   // text events that reached the listener
  std::uint64_t lost = 0;       // of the count that the CLI wrote
  std::uint64_t disorder = 0;   // text events out of their written order
  std::uint64_t seq_gaps = 0;   // places where "seq" did not go up by exactly one
  std::vector<double> latency_ms;
  double sent_rate = 0;         // events a second as the CLI wrote them
  double received_rate = 0;     // events a second as the page received them
};

// One program instance with its window, page recorder and one open Claude Code session.
class Rig {
  fs::path dir_;
  std::unique_ptr<DesktopSession> s_;
  std::string session_id_;
  std::string error_;
  double offset_ms_ = 0;      // page clock minus CLOCK_REALTIME
  double page_step_ms_ = 0;   // smallest step of the page clock
  double clock_rtt_ns_ = 0;   // page -> bench_clock -> page, idle
  int pid_ = 0;               // the program's process
  CpuTicks idle_before_, idle_after_;  // two seconds apart, with the session open and idle

  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }

  void write_claude_wrapper() {
    const fs::path samples = KORVEL_SAMPLES_DIR;
    std::string status = read_text(samples / "claude/auth-status-signed-in.stdout");
    if (auto rc = status.rfind("rc=0"); rc != std::string::npos) status.resize(rc);
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "auth-status", std::ios::binary) << status;
    const fs::path script = dir_ / "bin/claude";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
             "case \"$*\" in\n"
             "  --version) exec cat '" << (samples / "claude/version.stdout").string() << "' ;;\n"
             "  --help) exec cat '" << (samples / "claude/help.stdout").string() << "' ;;\n"
             "  'auth status --json') exec cat '" << (dir_ / "auth-status").string() << "' ;;\n"
             "esac\n"
             "exec '" << (korvel::testing::binary_dir() / "bench/bench_stream_cli").string() << "' \"$@\"\n";
    }
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  bool calibrate() {
    auto v = s_->execute_async(kCalibrateScript);
    if (!v.is_object() || !v.as_object().contains("r")) return fail("calibration failed: " + korvel::json::to_text(v));
    std::vector<double> offsets, rtts;
    std::int64_t prev = 0;
    for (const auto& row : v.at("r").as_array()) {
      const auto& a = row.as_array();
      const double before = a[0].to_number<double>(), after = a[2].to_number<double>();
      const std::int64_t ns = to_i64(a[1].as_string());
      offsets.push_back((before + after) / 2 - static_cast<double>(ns) / 1e6);
      if (prev) rtts.push_back(static_cast<double>(ns - prev));
      prev = ns;
    }
    // The mean, not the median: the page clock is floored to its step, and the floor's bias is the
    // same at every arrival, so averaging over random phases keeps the offset below that step.
    offset_ms_ = std::accumulate(offsets.begin(), offsets.end(), 0.0) / static_cast<double>(offsets.size());
    clock_rtt_ns_ = median(rtts);
    std::vector<double> steps;
    for (const auto& st : v.at("steps").as_array()) steps.push_back(st.to_number<double>());
    page_step_ms_ = steps.empty() ? 0 : *std::min_element(steps.begin(), steps.end());
    return true;
  }

  bool start() {
    char tmpl[] = "/tmp/korvel-streambench-XXXXXX";
    if (!::mkdtemp(tmpl)) return fail("mkdtemp failed");
    dir_ = tmpl;
    write_claude_wrapper();
    const char* path = std::getenv("PATH");
    const auto bin = korvel::testing::binary_dir();
    SessionOptions o{bin / "bench/bench_desktop",
                     {{"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                      {"KORVEL_MCP_SHIM", (bin / "mcp-shim/korvel-mcp").string()},
                      {"STREAMBENCH_TIMES", (dir_ / "times").string()}}};
    s_ = std::make_unique<DesktopSession>(o);
    if (!s_->ok()) return fail("no window session: " + s_->error());
    if (auto v = s_->execute_async(kPageScript); !(v.is_bool() && v.get_bool()))
      return fail("page recorder not installed: " + korvel::json::to_text(v));
    auto opened = s_->invoke("cli_session_open",
                             R"({"params":{"provider":"claude","mode":"","instructions":"","tools":[{"name":"bench_echo",)"
                             R"("description":"echoes","input_schema":{"type":"object"}}],"model":null,"resumeId":null}})");
    if (!opened.is_object() || !opened.as_object().contains("ok") || !opened.at("ok").as_bool())
      return fail("cli_session_open failed: " + korvel::json::to_text(opened));
    session_id_ = std::string(opened.at("value").at("sessionId").as_string());
    auto pid = s_->invoke("bench_pid");
    if (pid.is_object() && pid.at("ok").as_bool()) pid_ = static_cast<int>(pid.at("value").to_number<std::int64_t>());
    if (!calibrate()) return false;
    // What the program and its web processes use while nothing happens, to read the per-event figures by.
    idle_before_ = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle_after_ = cpu();
    return true;
  }

 public:
  Rig() {
    if (!start()) std::fprintf(stderr, "streambench: %s\n", error_.c_str());
  }
  ~Rig() {
    s_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  const std::string& error() const { return error_; }
  double page_step_ms() const { return page_step_ms_; }
  double clock_rtt_us() const { return clock_rtt_ns_ / 1e3; }
  const CpuTicks& idle_before() const { return idle_before_; }
  const CpuTicks& idle_after() const { return idle_after_; }
  CpuTicks cpu() const {
    CpuTicks t;
    if (pid_ > 0) cpu_snapshot(pid_, t);
    return t;
  }

  // Sends one turn and waits (up to limit_s) until its turn_done and every pending stamp are in.
  // `quiet_ms`: how long to leave the page alone first (polling is script evaluation on the same path).
  std::string turn(const std::string& command, const std::string& mode, int limit_s, int quiet_ms = 0) {
    auto d0 = s_->execute("window.__sb.reset(" + quote(mode) + "); return window.__sb.done;");
    if (!d0.is_number()) return "page recorder gone: " + korvel::json::to_text(d0);
    auto sent = s_->invoke("cli_send", "{\"sessionId\":" + quote(session_id_) + ",\"text\":" +
                                           quote("STREAMBENCH " + command) + ",\"context\":\"\"}");
    if (!sent.is_object() || !sent.at("ok").as_bool()) return "cli_send failed: " + korvel::json::to_text(sent);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
    const std::string check = "const s = window.__sb; return s.done > " + korvel::json::to_text(d0) +
                              " && s.pendingStamps === 0;";
    while (std::chrono::steady_clock::now() < deadline) {
      auto v = s_->execute(check);
      if (v.is_bool() && v.get_bool()) {
        auto errors = s_->execute("return window.__sb.errors;");
        if (errors.is_array() && !errors.as_array().empty()) return "page saw: " + korvel::json::to_text(errors);
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto seen = s_->execute("const s = window.__sb; return {done: s.done, events: s.seq.length, texts: s.text.length, "
                            "pendingStamps: s.pendingStamps, errors: s.errors};");
    return "the turn did not end within " + std::to_string(limit_s) + " s; the page has " + korvel::json::to_text(seen);
  }

  // One page array, fetched in slices to keep each WebDriver reply small.
  std::vector<bj::value> fetch(const std::string& name) {
    std::vector<bj::value> out;
    for (std::size_t at = 0;; at += 5000) {
      auto v = s_->execute("return window.__sb." + name + ".slice(arguments[0], arguments[1]);",
                           bj::array{at, at + 5000});
      if (!v.is_array() || v.as_array().empty()) break;
      for (auto& x : v.as_array()) out.push_back(std::move(x));
    }
    return out;
  }

  StreamRun stream(std::uint64_t rate, std::uint64_t count, bool native) {
    StreamRun run;
    const int limit = static_cast<int>(rate ? count / rate : 0) + 60;
    const int quiet_ms = rate ? static_cast<int>(count * 1000 / rate) : 0;
    run.error = turn("stream " + std::to_string(rate) + " " + std::to_string(count), native ? "native" : "page", limit, quiet_ms);
    if (!run.error.empty()) return run;
    auto texts = fetch("text"), pages = fetch("page"), stamps = native ? fetch("stamp") : std::vector<bj::value>{};
    auto seqs = fetch("seq");
    for (std::size_t i = 1; i < seqs.size(); ++i)
      if (seqs[i].to_number<std::uint64_t>() != seqs[i - 1].to_number<std::uint64_t>() + 1) ++run.seq_gaps;
    run.received = texts.size();
    run.lost = count > run.received ? count - run.received : 0;
    std::int64_t first_write = 0, last_write = 0;
    std::int64_t expected = 0;
    std::vector<std::int64_t> written(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string_view t = texts[i].as_string();
      auto sp = t.find(' ');
      const std::int64_t index = to_i64(t.substr(0, sp));
      written[i] = to_i64(t.substr(sp + 1));
      if (index != expected) ++run.disorder;
      expected = index + 1;
      if (i == 0) first_write = written[i];
      last_write = written[i];
      if (!native) run.latency_ms.push_back(pages[i].to_number<double>() - offset_ms_ - static_cast<double>(written[i]) / 1e6);
    }
    for (const auto& st : stamps) {
      const auto& pair = st.as_array();
      const auto i = pair[0].to_number<std::size_t>();
      if (i < written.size())
        run.latency_ms.push_back((static_cast<double>(to_i64(pair[1].as_string()) - written[i]) - clock_rtt_ns_ / 2) / 1e6);
    }
    if (const char* dump = std::getenv("STREAMBENCH_DUMP")) {  // "<written ns> <latency ms>" lines, for a closer look
      std::ofstream out(std::string(dump) + "/stream-" + std::to_string(rate) + (native ? "-native-" : "-page-") +
                            std::to_string(first_write) + ".txt");
      for (std::size_t i = 0; i < run.latency_ms.size() && (native || i < written.size()); ++i)
        out << (native ? 0 : written[i]) << ' ' << run.latency_ms[i] << '\n';
    }
    if (texts.size() > 1) {
      const double n = static_cast<double>(texts.size() - 1);
      run.sent_rate = n / (static_cast<double>(last_write - first_write) / 1e9);
      run.received_rate = n / ((pages.back().to_number<double>() - pages.front().to_number<double>()) / 1e3);
    }
    return run;
  }

  // The shell's leg alone: bench_desktop's probe thread emits stamped events as the forwarder does.
  // emit_ms: emit to the page's listener; main_ms: emit to the main thread's turn for it.
  // With `batch` above 1 each emitted event carries that many items (count is then of items).
  std::string shell_probe(std::uint64_t rate, std::uint64_t count, bool native, std::vector<double>& emit_ms,
                          std::vector<double>& main_ms, std::uint64_t batch = 1, double* received_rate = nullptr) {
    s_->execute(native ? "window.__sb.reset('native');" : "window.__sb.reset('page');");
    auto started = s_->invoke("bench_emit_probe", "{\"rate\":" + std::to_string(rate) + ",\"count\":" +
                                                      std::to_string(count / batch) + ",\"batch\":" + std::to_string(batch) + "}");
    if (!started.is_object() || !started.at("ok").as_bool()) return "bench_emit_probe failed: " + korvel::json::to_text(started);
    if (rate) std::this_thread::sleep_for(std::chrono::milliseconds(count / batch * 1000 / rate));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bj::value waits;
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = s_->execute("return window.__sb.pendingStamps === 0 ? window.__sb.probe.length : -1;");
      auto w = s_->invoke("bench_probe_waits");
      if (n.is_number() && n.to_number<std::int64_t>() >= static_cast<std::int64_t>(count) && w.is_object() &&
          w.at("value").is_array()) {
        waits = w.at("value");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!waits.is_array()) return "the probe events did not all arrive";
    auto rows = fetch("probe");
    if (received_rate && rows.size() > 1)
      *received_rate = static_cast<double>(rows.size() - 1) /
                       ((rows.back().as_array()[2].to_number<double>() - rows.front().as_array()[2].to_number<double>()) / 1e3);
    if (!native) {
      for (const auto& row : rows) {
        const auto& a = row.as_array();
        emit_ms.push_back(a[2].to_number<double>() - offset_ms_ - static_cast<double>(to_i64(a[1].as_string())) / 1e6);
      }
    }
    for (const auto& st : native ? fetch("stamp") : std::vector<bj::value>{}) {
      const auto& pair = st.as_array();
      const auto i = pair[0].to_number<std::size_t>();
      if (i >= rows.size()) continue;
      const std::int64_t emitted = to_i64(rows[i].as_array()[1].as_string());
      emit_ms.push_back((static_cast<double>(to_i64(pair[1].as_string()) - emitted) - clock_rtt_ns_ / 2) / 1e6);
    }
    for (const auto& w : waits.as_array()) main_ms.push_back(w.to_number<double>() / 1e6);
    return {};
  }

  // One turn of `calls` tool calls; the CLI's own times of each, in milliseconds.
  // to_page_ms / back_ms: from the request's sending to the page's listener (page clock), and from
  // there to the reply's arrival at the CLI.
  std::string tool_calls(std::uint64_t calls, std::vector<double>& ms, std::uint64_t& failed, std::vector<double>& to_page_ms,
                         std::vector<double>& back_ms) {
    std::error_code ec;
    fs::remove(dir_ / "times", ec);
    if (auto e = turn("tools bench_echo " + std::to_string(calls), "page", 120); !e.empty()) return e;
    auto answered = s_->execute("return [window.__sb.calls, window.__sb.answered];");
    auto arrivals = fetch("page");
    std::istringstream in(read_text(dir_ / "times"));
    std::uint64_t n = 0;
    for (std::int64_t ns, ok, sent, back; in >> ns >> ok >> sent >> back; ++n) {
      ms.push_back(static_cast<double>(ns) / 1e6);
      if (!ok) ++failed;
      if (n < arrivals.size() && arrivals.size() == calls) {  // one call at a time, so in order
        const double at = arrivals[n].to_number<double>() - offset_ms_;
        to_page_ms.push_back(at - static_cast<double>(sent) / 1e6);
        back_ms.push_back(static_cast<double>(back) / 1e6 - at);
      }
    }
    if (n != calls) return "the CLI timed " + std::to_string(n) + " calls of " + std::to_string(calls) +
                           " (page calls, answers: " + korvel::json::to_text(answered) + ")";
    return {};
  }
};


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
  std::optional<korvel::envelope::EnvelopeReceiver> envelopes_;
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
    auto [tx, rx] = korvel::runtime::oneshot<korvel::envelope::TurnReply>();
    auto sender = host_->sessions().at(id_).commands;
    std::string text = "STREAMBENCH stream " + std::to_string(rate) + " " + std::to_string(count);
    auto reply = block([&]() -> korvel::runtime::Awaitable<bool> {
      korvel::envelope::SessionCommand c{korvel::envelope::SessionCommand::Send{std::move(text), {}, std::move(tx)}};
      co_await sender.send(std::move(c));
      auto answer = co_await rx.receive();
      co_return answer && answer->has_value();
    });
    if (!reply) return "the turn did not start";
    // One consumer, as the shell's forwarder is.
    return block([&]() -> korvel::runtime::Awaitable<std::string> {
      while (auto e = co_await envelopes_->receive()) {
        const std::int64_t now = realtime_ns();
        const auto* bridge = std::get_if<korvel::envelope::HostEvent::Bridge>(&e->event.value);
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
