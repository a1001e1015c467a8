// The stream parsers (and the policy) on the recorded CLI output and on tool_use lines of growing
// size, in bytes and lines per second. The *VsNode benchmarks run, in each iteration and
// interleaved with our passes, the Node.js reference bench/reference/parse_lines.js on the same
// lines (JSON.parse; for tool_use lines also the compact text of the input with keys sorted) and
// report speed_ratio = the reference's time / our time (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/heap.hpp"
#include "common/json.hpp"
#include "parse/claude.hpp"
#include "parse/codex.hpp"
#include "policy/policy.hpp"
#include "fixtures/ratios.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Lines {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  void add(std::string line) {
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
};

Lines load(std::initializer_list<const char*> files) {
  Lines out;
  for (const char* f : files) {
    std::ifstream in(std::string(KORVEL_SAMPLES_DIR) + "/" + f);
    for (std::string line; std::getline(in, line);) out.add(std::move(line));
  }
  return out;
}

const Lines& claude_lines() {
  static const Lines l = load({"claude/turn-with-mcp-tool.jsonl", "claude/turn-interrupted.jsonl",
                               "claude/turn-resumed.jsonl", "claude/turn-auth-failure.jsonl"});
  return l;
}

const Lines& codex_lines() {
  static const Lines l =
      load({"codex/exec-with-mcp-tool.jsonl", "codex/exec-resumed.jsonl", "codex/exec-auth-failure.jsonl"});
  return l;
}

// Source-like text: quotes, reverse solidi, tabs and line feeds to escape, some non-ASCII.
std::string code_text(std::size_t bytes, std::size_t seed) {
  std::string s;
  for (std::size_t i = seed; s.size() < bytes; ++i)
    s += "\tif (value_" + std::to_string(i) + " != \"a\\\\b\") { return table[\"k" + std::to_string(i * 7) +
         "\"]; }  // caf\xC3\xA9 step " + std::to_string(i) + "\n";
  s.resize(bytes);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

// An assistant line with one tool_use block of about `bytes` bytes: half in one large string,
// half in many small objects, keys not in byte order.
std::string tool_use_line(std::size_t bytes, std::size_t seed) {
  std::string input;
  korvel::json::ObjectWriter in(input);
  in.string("file_path", "/work/src/module_" + std::to_string(seed) + ".cpp");
  auto& edits = in.key("edits");
  edits.push_back('[');
  for (std::size_t i = 0; input.size() < bytes / 2; ++i) {
    if (i) edits.push_back(',');
    korvel::json::ObjectWriter e(edits);
    e.string("old_string", code_text(60, seed + i)).string("new_string", code_text(70, seed + i + 1));
    e.boolean("replace_all", i % 3 == 0).number("line", 10 * i + seed);
    e.close();
  }
  edits.push_back(']');
  in.string("content", code_text(bytes > input.size() + 400 ? bytes - input.size() - 400 : 16, seed));
  in.raw("options", R"({"mode":"replace","create":true,"backup":null,"encoding":"utf-8","mtime":1718.5})");
  in.close();
  return R"({"type":"assistant","message":{"id":"msg_01Xq","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
         R"("content":[{"type":"tool_use","id":"toolu_01)" +
         std::to_string(seed) + R"(","name":"mcp__korvel__apply_edits","input":)" + input +
         R"(}],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":340}},"parent_tool_use_id":null,)"
         R"("session_id":"6d7d7e58-3b0e-4d55-9a52-0c2f3b9f1a11"})";
}

Lines tool_use_lines(std::size_t bytes) {
  Lines l;
  // A few different lines, so no pass sees exactly the input of the one before.
  for (std::size_t seed = 0; seed < 4; ++seed) l.add(tool_use_line(bytes, seed));
  return l;
}

// The lines in a file for the reference, removed when this goes.
class LinesFile {
 public:
  explicit LinesFile(const Lines& l) {
    std::string pattern = (fs::temp_directory_path() / "korvel-bench-parse-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    path_ = pattern;
    std::ofstream out(path_);
    for (const auto& line : l.lines) out << line << '\n';
  }
  ~LinesFile() { fs::remove(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Seconds the reference took for `passes` passes, or a negative value when it did not run.
double node_seconds(const fs::path& file, const char* mode, std::size_t passes) {
  const fs::path script = fs::path(KORVEL_SAMPLES_DIR) / "../../bench/reference/parse_lines.js";
  const std::string cmd = "node '" + script.string() + "' '" + file.string() + "' " + mode + " " +
                          std::to_string(passes);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  if (::pclose(p) != 0 || !got) return -1;
  return std::strtod(buf, nullptr) / 1e9;
}

void report(benchmark::State& state, const Lines& l) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * l.lines.size()));
}

void BM_ClaudeParser(benchmark::State& state) {
  const Lines& l = claude_lines();
  korvel::parse::claude::ClaudeParser parser;
  for (auto _ : state)
    for (const auto& line : l.lines) benchmark::DoNotOptimize(parser.feed_line(line));
  report(state, l);
}

void BM_ClaudeParserAndPolicy(benchmark::State& state) {
  const Lines& l = claude_lines();
  korvel::parse::claude::ClaudeParser parser;
  korvel::policy::Policy policy(false);
  for (auto _ : state)
    for (const auto& line : l.lines)
      for (const auto& ev : parser.feed_line(line)) benchmark::DoNotOptimize(policy.observe(ev));
  report(state, l);
}

void BM_CodexParser(benchmark::State& state) {
  const Lines& l = codex_lines();
  for (auto _ : state) {
    korvel::parse::codex::CodexParser parser;  // one per turn, as the session does; lines of three turns
    for (const auto& line : l.lines) benchmark::DoNotOptimize(parser.feed_line(line));
  }
  report(state, l);
}

// Our parser and the reference on the same lines, `passes` passes each per iteration, in turn
// (which goes first alternates). Reports our rate (manual time is ours) and, as speed_ratio, the
// median over the iterations of the reference's time / ours, with the lowest and highest.
void versus_node(benchmark::State& state, const Lines& l, const char* mode) {
  const LinesFile file(l);
  // About 32 MB per measurement, at least three passes.
  const std::size_t passes = std::max<std::size_t>(3, (std::size_t(32) << 20) / l.bytes);
  korvel::parse::claude::ClaudeParser parser;
  for (const auto& line : l.lines) benchmark::DoNotOptimize(parser.feed_line(line));  // warm, as the reference is
  double ours = 0, reference = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const bool node_first = ratios.size() % 2 == 1;
    double node_s = node_first ? node_seconds(file.path(), mode, passes) : 0;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < passes; ++i)
      for (const auto& line : l.lines) benchmark::DoNotOptimize(parser.feed_line(line));
    const double our_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!node_first) node_s = node_seconds(file.path(), mode, passes);
    if (node_s <= 0) {
      state.SkipWithError("node or bench/reference/parse_lines.js did not run");
      return;
    }
    ours += our_s;
    reference += node_s;
    ratios.push_back(node_s / our_s);
    state.SetIterationTime(our_s);
  }
  const double bytes = static_cast<double>(l.bytes) * static_cast<double>(passes * state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["line_bytes"] = static_cast<double>(l.bytes) / static_cast<double>(l.lines.size());
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["node_MBps"] = bytes / reference / 1e6;
  korvel::bench::report_pair_ratios(state, ratios, "speed_ratio");
}

void BM_ClaudeSamplesVsNode(benchmark::State& state) { versus_node(state, claude_lines(), "parse"); }

void BM_ClaudeToolUseVsNode(benchmark::State& state) {
  const Lines l = tool_use_lines(static_cast<std::size_t>(state.range(0)));
  versus_node(state, l, "tool_use");
}

}  // namespace

BENCHMARK(BM_ClaudeParser);
BENCHMARK(BM_ClaudeParserAndPolicy);
BENCHMARK(BM_CodexParser);
BENCHMARK(BM_ClaudeSamplesVsNode)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaudeToolUseVsNode)
    ->Arg(1 << 10)
    ->Arg(4 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Arg(8 << 20)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The heap as korvel-desktop sets it before it reads any CLI line: without it, glibc unmaps the
// blocks of one large line and faults them in again for the next, which costs more than the parse.
int main(int argc, char** argv) {
  korvel::heap::keep_freed_blocks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
