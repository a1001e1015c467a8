// Heap use of the parsers and the policy, measured by this program's own operator new: memory
// stays flat over many large lines, a parser takes nothing before its first line, and a line
// whose handling runs out of memory gives no events and leaves the parser working.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "parse/claude.hpp"
#include "parse/codex.hpp"
#include "policy/policy.hpp"
#include "testing/event_print.hpp"

namespace {

// Live bytes of operator new, their peak, and an injected failure: the n-th allocation after
// arming throws std::bad_alloc.
struct Heap {
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<long> fail_in{0};  // 0: never; n: the n-th allocation from now fails
  std::atomic<bool> failed{false};
};
Heap heap;

void* allocate(std::size_t n, std::size_t align) {
  if (long left = heap.fail_in.load(); left > 0 && heap.fail_in.fetch_sub(1) == 1) {
    heap.failed = true;
    throw std::bad_alloc();
  }
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n ? n : 1);
  } else if (::posix_memalign(&p, align, n ? n : 1) != 0) {
    p = nullptr;
  }
  if (!p) throw std::bad_alloc();
  std::size_t now = heap.live += ::malloc_usable_size(p);
  std::size_t seen = heap.peak.load();
  while (now > seen && !heap.peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  heap.live -= ::malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

using namespace korvel::event;
using korvel::parse::StreamParser;
using korvel::parse::claude::ClaudeParser;
using korvel::parse::codex::CodexParser;
using Events = std::vector<BridgeEvent>;

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// One kind of line that carries `n` bytes of text, and the size of that text in its events.
struct Shape {
  const char* what;
  bool codex;
  std::string (*line)(const std::string& pad, std::size_t i);
};

std::string id_of(std::size_t i) { return "id" + std::to_string(i); }

const Shape kShapes[] = {
    {"assistant text", false,
     [](const std::string& pad, std::size_t) {
       return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + pad + "\"}]}}";
     }},
    {"tool input", false,
     [](const std::string& pad, std::size_t i) {
       return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id_of(i) +
              R"(","name":"mcp__korvel__echo","input":{"s":")" + pad + "\"}}]}}";
     }},
    {"tool result", false,
     [](const std::string& pad, std::size_t i) {
       return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id_of(i) +
              R"(","content":[{"type":"text","text":")" + pad + "\"}]}]}}";
     }},
    {"text delta", false,
     [](const std::string& pad, std::size_t) {
       return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
              pad + "\"}}}";
     }},
    {"agent message", true,
     [](const std::string& pad, std::size_t) {
       return R"({"type":"item.completed","item":{"type":"agent_message","text":")" + pad + "\"}}";
     }},
    {"mcp tool call", true,
     [](const std::string& pad, std::size_t i) {
       return R"({"type":"item.completed","item":{"type":"mcp_tool_call","id":")" + id_of(i) +
              R"(","server":"korvel","tool":"echo","arguments":{"s":")" + pad +
              R"("},"result":{"content":[{"type":"text","text":")" + pad + "\"}]}}}";
     }},
};

// The bytes of text that the line's events carry.
std::size_t carried(const Events& events) {
  std::size_t n = 0;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<Text>(&e)) n += t->text.size();
    if (const auto* u = std::get_if<ToolUse>(&e)) n += u->input.size();
    if (const auto* r = std::get_if<ToolResult>(&e)) n += r->output.size();
  }
  return n;
}

std::unique_ptr<StreamParser> parser_for(const Shape& s) {
  if (s.codex) return std::make_unique<CodexParser>();
  return std::make_unique<ClaudeParser>();
}

// The peak of live heap bytes above the level before `f` ran, while it ran.
template <class F>
std::size_t peak_during(F&& f) {
  const std::size_t before = heap.live;
  heap.peak = before;
  f();
  return heap.peak - before;
}

TEST(ParserMemory, ManyLargeLinesKeepMemoryFlat) {
  // Two rounds of 15 sizes growing from 64 KiB to 1 MiB, each a fixed factor larger than the one
  // before: every line is larger than the parse buffer.
  std::vector<std::size_t> sizes;
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 15; ++k) sizes.push_back(static_cast<std::size_t>(64 * KiB * std::pow(16.0, k / 14.0)));
  for (const Shape& shape : kShapes) {
    auto parser = parser_for(shape);
    const std::size_t held_before = heap.live;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string line = shape.line(std::string(sizes[i], 'x'), i);
      std::size_t got = 0;
      std::size_t peak = peak_during([&] { got = carried(parser->feed_line(line)); });
      ASSERT_GE(got, sizes[i]) << shape.what << ", line " << i << " of " << sizes[i] << " bytes";
      worst = std::max(worst, peak);
    }
    // The line's parsed value, its events and a copy of its text are a few times its size; a
    // parse memory that grew from line to line would soon ask for far more.
    EXPECT_LT(worst, 12 * MiB) << shape.what;
    // An empty line gives back the last line's value; what stays is the 64 KiB parse buffer and
    // the parser's own small state.
    parser->feed_line("");
    EXPECT_LT(heap.live - held_before, 256 * KiB) << shape.what;
  }
}

TEST(ParserMemory, ParserTakesNoParseMemoryBeforeItsFirstLine) {
  for (const Shape& shape : {kShapes[0], kShapes[4]}) {
    std::unique_ptr<StreamParser> parser;
    std::size_t taken = peak_during([&] { parser = parser_for(shape); });
    EXPECT_LT(taken, 4 * KiB) << (shape.codex ? "codex" : "claude");
    taken = peak_during([&] { parser->feed_line("not json"); });
    EXPECT_LT(taken, 4 * KiB) << (shape.codex ? "codex" : "claude");
  }
}

// Runs f with the n-th allocation failing; true when that failure happened.
template <class F>
bool failing_at(long n, F&& f) {
  heap.failed = false;
  heap.fail_in = n;
  f();
  heap.fail_in = 0;
  return heap.failed;
}

// Every allocation of each line fails in turn: that attempt gives no events and leaves no trace,
// so the same line fed again gives what it gives on a parser that never failed. (Codex items
// here carry their own ids: one without an id may use up a made id when its line fails.)
TEST(ParserMemory, LineThatRunsOutOfMemoryGivesNothing) {
  struct Case {
    const char* what;
    bool codex;
    std::vector<std::string> lines;  // one turn, in order
  } cases[] = {
      {"claude turn", false,
       {R"({"type":"system","subtype":"init","session_id":"s","tools":["mcp__korvel__echo"],"mcp_servers":[{"name":"korvel","status":"connected"}],"apiKeySource":"none"})",
        kShapes[1].line(std::string(300, 'x'), 1), kShapes[2].line(std::string(300, 'y'), 1),
        kShapes[0].line(std::string(3 * MiB, 'z'), 0),
        R"({"type":"result","subtype":"success","usage":{"input_tokens":3}})"}},
      {"codex turn", true,
       {R"({"type":"thread.started","thread_id":"t"})",
        R"({"type":"item.started","item":{"type":"command_execution","id":"c1","command":"ls"}})",
        R"({"type":"item.completed","item":{"type":"command_execution","id":"c1","command":"ls"}})",
        R"({"type":"item.started","item":{"type":"mcp_tool_call","id":"m1","server":"other","tool":"x","arguments":{}}})",
        kShapes[5].line(std::string(300, 'x'), 2), R"({"type":"turn.completed","usage":{}})"}},
  };
  for (const auto& c : cases) {
    const Shape shape{c.what, c.codex, nullptr};
    auto reference = parser_for(shape);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const std::string& line = c.lines[i];
      const Events want = reference->feed_line(line);
      long n = 1;
      for (; n < 10000; ++n) {
        auto parser = parser_for(shape);
        for (std::size_t j = 0; j < i; ++j) parser->feed_line(c.lines[j]);
        Events got;
        if (!failing_at(n, [&] { got = parser->feed_line(line); })) {
          EXPECT_EQ(got, want) << c.what << ", line " << i;
          break;
        }
        EXPECT_EQ(got, Events{}) << c.what << ", line " << i << ", failing allocation " << n;
        EXPECT_EQ(parser->feed_line(line), want) << c.what << ", line " << i << " after failing allocation " << n;
      }
      if (!want.empty()) {
        EXPECT_GT(n, 1) << c.what << ", line " << i << " allocated nothing";
      }
    }
  }
}

TEST(PolicyMemory, BreachWithoutMemoryIsStillABreach) {
  const korvel::policy::Policy claude(false);
  const std::string long_name(1000, 'n');
  const BridgeEvent breaches[] = {
      ToolUse{"t", std::nullopt, long_name, "{}"},
      ToolUse{"t", long_name, "echo", "{}"},
      Other{"unknown_item:" + long_name},
      Init{std::nullopt, {long_name}, {{"korvel", "connected"}}, std::string("none")},
      Init{std::nullopt, {}, {{long_name, "connected"}}, std::string("none")},
      Init{std::nullopt, {}, {{"korvel", "connected"}}, long_name},
      PermissionRequest{"r", long_name, "{}"},
  };
  for (const auto& ev : breaches) {
    const auto want = claude.observe(ev);
    ASSERT_TRUE(want.has_value());
    std::optional<korvel::policy::Violation> got;
    EXPECT_TRUE(failing_at(1, [&] { got = claude.observe(ev); }));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, want->kind);
  }
}

}  // namespace
