// The recorded CLI output through the stream parsers (and the policy), in bytes and lines per second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "parse/claude.hpp"
#include "parse/codex.hpp"
#include "policy/policy.hpp"

namespace {

struct Lines {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
};

Lines load(std::initializer_list<const char*> files) {
  Lines out;
  for (const char* f : files) {
    std::ifstream in(std::string(KORVEL_SAMPLES_DIR) + "/" + f);
    for (std::string line; std::getline(in, line);) {
      out.bytes += line.size() + 1;
      out.lines.push_back(std::move(line));
    }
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

}  // namespace

BENCHMARK(BM_ClaudeParser);
BENCHMARK(BM_ClaudeParserAndPolicy);
BENCHMARK(BM_CodexParser);
BENCHMARK_MAIN();
