// Long tool inputs, tool results and replies through a real session and the fake Claude Code: a
// turn of many large lines arrives whole and in order, ends normally, keeps memory flat, and the
// session takes the next turn.
#include <gtest/gtest.h>

#include "support.hpp"

namespace korvel::session::testing {
namespace {

using event::Text;
using event::ToolResult;
using event::ToolUse;
using event::TurnDone;
using provider::Provider;

constexpr std::size_t kLines = 200;
constexpr std::size_t kBytes = 100'000;

// The text that the fake's "large" step puts into line i.
std::string large_text(std::size_t i) { return std::to_string(i) + std::string(kBytes, 'x'); }

// Whether the event is the one that line i of the "large" step gives.
bool is_large_line(const BridgeEvent& e, std::size_t i) {
  const std::string text = large_text(i);
  switch (i % 4) {
    case 0: {
      const auto* use = std::get_if<ToolUse>(&e);
      return use && use->server == "korvel" && use->name == "echo" && use->input == R"({"s":")" + text + "\"}";
    }
    case 1: {
      const auto* result = std::get_if<ToolResult>(&e);
      return result && result->output == text && !result->is_error;
    }
    case 2: {
      const auto* t = std::get_if<Text>(&e);
      return t && t->kind == event::TextKind::Final && t->text == text;
    }
    default: {
      const auto* t = std::get_if<Text>(&e);
      return t && t->kind == event::TextKind::Delta && t->text == text;
    }
  }
}

TEST_F(SessionTest, TurnOfTwoHundredLargeLinesEndsNormally) {
  std::vector<std::size_t> first_tags, second_tags;
  std::vector<std::size_t> wrong;  // large lines whose event was not the expected one
  std::optional<std::string> first_error = "<none>";
  std::vector<BridgeEvent> second;
  const std::size_t before = peak_rss();
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, "turn\ninit\nlarge " + std::to_string(kLines) + " " +
                                           std::to_string(kBytes) + "\nresult\nturn\ninit\ntext next\nresult\n");
    EXPECT_TRUE(co_await s.send_turn("x"));
    // The events are checked as they come, so the test itself keeps none of the large texts.
    std::size_t large = 0;
    while (auto ev = co_await s.next_event()) {
      first_tags.push_back(ev->index());
      const bool is_large = ev->index() == tag<ToolUse>() || ev->index() == tag<ToolResult>() ||
                            ev->index() == tag<Text>();
      if (is_large && !is_large_line(*ev, large++)) wrong.push_back(large - 1);
      if (std::holds_alternative<TurnDone>(*ev)) {
        first_error = turn_error(*ev);
        break;
      }
    }
    EXPECT_TRUE(co_await s.send_turn("y"));
    second = co_await collect_turn(s);
  });
  std::vector<std::size_t> want{tag<event::Session>(), tag<event::Init>()};
  for (std::size_t i = 0; i < kLines; ++i) want.push_back(i % 4 == 0 ? tag<ToolUse>() : i % 4 == 1 ? tag<ToolResult>() : tag<Text>());
  want.push_back(tag<event::Usage>());
  want.push_back(tag<TurnDone>());
  EXPECT_EQ(first_tags, want);
  EXPECT_EQ(wrong, std::vector<std::size_t>{});
  EXPECT_EQ(first_error, std::nullopt);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(tags(second), (std::vector<std::size_t>{tag<event::Session>(), tag<event::Init>(), tag<Text>(),
                                                    tag<event::Usage>(), tag<TurnDone>()}));
  EXPECT_EQ(std::get<Text>(second[2]).text, "next");
  EXPECT_EQ(turn_error(second.back()), std::nullopt);
  // About 20 MB went through; the bounded line queue holds at most 64 of these lines at a time.
  if (kMeasuresMemory) {
    EXPECT_LT(peak_rss() - before, std::size_t(64) << 20);
  }
}

}  // namespace
}  // namespace korvel::session::testing
