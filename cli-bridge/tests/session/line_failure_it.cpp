// CLI output lines whose handling runs out of memory: that line gives no events, and the lines around
// it and the turn go on. Memory runs out on purpose: while a limit is set, this program's operator new
// refuses every single allocation of at least that size, which only the outsized line asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "../process/reads.hpp"
#include "support.hpp"

namespace {

std::atomic<std::size_t> g_refuse_from{0};  // 0: nothing is refused

void* allocate(std::size_t n) {
  const std::size_t limit = g_refuse_from.load(std::memory_order_relaxed);
  if (limit != 0 && n >= limit) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace korvel::session::testing {
namespace {

using event::TurnDone;
using provider::Provider;

// Far above what reading and splitting a line of kPadCount numbers takes (a few MiB), far below what
// parsing it takes (its array of JSON values alone is about 16 bytes per number).
constexpr std::size_t kRefuseFrom = std::size_t(6) << 20;
constexpr std::size_t kPadCount = 600000;

// Sets the refusal for the life of the object.
struct RefuseLargeAllocations {
  RefuseLargeAllocations() { g_refuse_from.store(kRefuseFrom); }
  ~RefuseLargeAllocations() { g_refuse_from.store(0); }
};

std::string pad() {
  std::string s = "[0";
  for (std::size_t i = 1; i < kPadCount; ++i) s += ",0";
  return s + "]";
}

TEST(LineSplitterOutOfMemory, LineThatCannotBeHeldIsDroppedAndTheNextOneDelivered) {
  process::testing::Reads reads(process::kDefaultMaxLineBytes);
  std::vector<std::string> lines;
  const std::string big(kRefuseFrom + 4096, 'x');
  {
    RefuseLargeAllocations refuse;
    reads.feed("before\n", process::kReadChunkBytes, lines);
    reads.feed(big, process::kReadChunkBytes, lines);
    reads.feed("\nafter\n", process::kReadChunkBytes, lines);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "after"}));
}

struct OutOfMemoryCase {
  const char* name;
  Provider provider;
  std::string script;  // {{big}}: the line that cannot be parsed, in a member the parser reads
};

void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.name; }

class LineOutOfMemoryTest : public SessionTest, public ::testing::WithParamInterface<OutOfMemoryCase> {};

TEST_P(LineOutOfMemoryTest, LineThatCannotBeParsedGivesNoEventsAndTheTurnGoesOn) {
  const auto& c = GetParam();
  // Too long for an environment variable: the script goes in a file.
  std::string script = c.script;
  script.replace(script.find("{{big}}"), 7, pad());
  const auto file = dir_ / "out-of-memory.scenario";
  std::ofstream(file) << script;
  const bool codex = c.provider == Provider::Codex;
  runtime::EnvList env{{"FAKE_CLI_LOG", log_.string()},
                       {codex ? "FAKE_CODEX_SCENARIO" : "FAKE_CLAUDE_SCENARIO", file.string()}};
  std::vector<BridgeEvent> events;
  run([&]() -> Awaitable<void> {
    Session s(c.provider, spec(codex ? "fake_codex" : "fake_claude"), std::chrono::seconds(600), env);
    RefuseLargeAllocations refuse;
    EXPECT_TRUE(co_await s.send_turn("x"));
    events = co_await collect_turn(s);
  });
  EXPECT_EQ(texts(events), (std::vector<std::string>{"before", "after"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(turn_error(events.back()), std::nullopt);
}

const OutOfMemoryCase kCases[] = {
    {"Claude", Provider::Claude,
     "turn\ninit\ntext before\n"
     R"(emit {"type":"assistant","message":{"id":"msg_big","type":"message","role":"assistant","model":"m",)"
     R"("content":[{"type":"text","text":"lost"}],"pad":{{big}}},"parent_tool_use_id":null,)"
     R"("session_id":"{{session_id}}"})"
     "\ntext after\nresult\n"},
    {"Codex", Provider::Codex,
     "turn\nthread\nstarted\nmessage before\n"
     R"(emit {"type":"item.completed","item":{"id":"item_big","type":"agent_message","text":"lost","pad":{{big}}}})"
     "\nmessage after\ncompleted\n"},
};

INSTANTIATE_TEST_SUITE_P(Providers, LineOutOfMemoryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OutOfMemoryCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace korvel::session::testing
