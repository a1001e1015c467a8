// Streamed partial messages through a whole Claude Code session: the recorded real turns replayed by
// the fake, the fake's own streamed replies in the recorded shape, and a stop in the middle of one.
#include <gtest/gtest.h>

#include <stdio.h>

#include "testing/partial_turns.hpp"
#include "support.hpp"

namespace korvel::session::testing {
namespace {

using event::Text;
using event::TextKind;
using event::Usage;
using provider::Provider;
using Events = std::vector<BridgeEvent>;

using korvel::testing::partial::kSid;
using korvel::testing::partial::line_kind;
using korvel::testing::partial::lines_of;
using korvel::testing::partial::recorded_turn;

class PartialMessages : public SessionTest {
 protected:
  // The recorded two-turn process split at its first result line, one file per turn.
  std::string recorded_turns_script() const {
    auto lines = lines_of(sample_path("claude/turn-partial-messages.jsonl"));
    std::ofstream first(dir_ / "turn-1.jsonl"), second(dir_ / "turn-2.jsonl");
    bool in_second = false;
    for (const auto& line : lines) {
      (in_second ? second : first) << line << "\n";
      if (line_kind(line) == "result") in_second = true;
    }
    return "turn\nsession " + kSid + "\nsample " + (dir_ / "turn-1.jsonl").string() + "\nturn\nsample " +
           (dir_ / "turn-2.jsonl").string() + "\n";
  }

  // What the fake writes for one user turn of `script`, started with `args`, as line kinds.
  std::vector<std::string> fake_output_kinds(const std::string& script, const std::string& args) const {
    std::ofstream(dir_ / "script") << script;
    const std::string cmd = "printf '%s\\n' '{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}' | "
                            "FAKE_CLAUDE_SCENARIO='" + (dir_ / "script").string() + "' FAKE_CLI_LOG='" + log_.string() +
                            "' '" + fixture_path("fake_claude") + "' " + args;
    std::vector<std::string> kinds;
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) return kinds;
    std::string line;
    for (int c; (c = std::fgetc(out)) != EOF;) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      kinds.push_back(line_kind(line));
      line.clear();
    }
    EXPECT_EQ(::pclose(out), 0);
    return kinds;
  }
};

TEST_F(PartialMessages, RecordedTurnsReachTheSessionsReaderInOrder) {
  Events first, second;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, recorded_turns_script());
    EXPECT_TRUE(co_await s.send_turn("call echo"));
    first = co_await collect_turn(s);
    EXPECT_TRUE(co_await s.send_turn("again"));
    second = co_await collect_turn(s);
    EXPECT_FALSE(s.tripped());
  });
  EXPECT_EQ(first, recorded_turn("toolu_fake_4"));
  EXPECT_EQ(second, recorded_turn("toolu_fake_6"));
  // The CLI was asked for the partial messages, right after --verbose.
  auto args = starts();
  ASSERT_EQ(args.size(), 1u);
  auto verbose = std::find(args[0].begin(), args[0].end(), "--verbose");
  ASSERT_NE(verbose, args[0].end());
  ASSERT_NE(verbose + 1, args[0].end());
  EXPECT_EQ(*(verbose + 1), "--include-partial-messages");
}

TEST_F(PartialMessages, FakeStreamsInTheRecordedShapeOnlyWhenAsked) {
  // The recorded real message that streamed text: from its message start to its message stop.
  std::vector<std::string> recorded;
  for (const auto& line : lines_of(sample_path("claude/turn-partial-messages.jsonl"))) {
    const std::string kind = line_kind(line);
    if (kind == "stream_event/content_block_start/text") recorded = {"stream_event/message_start"};
    if (!recorded.empty()) recorded.push_back(kind);
    if (recorded.size() > 1 && kind == "stream_event/message_stop") break;
  }
  ASSERT_EQ(recorded.size(), 8u);
  const std::string script = "turn\nstream 2 0 two pieces\n";
  EXPECT_EQ(fake_output_kinds(script, "--print --verbose --include-partial-messages"), recorded);
  // Without the option the real CLI writes no stream_event lines: only the whole message.
  EXPECT_EQ(fake_output_kinds(script, "--print --verbose"), std::vector<std::string>{"assistant"});
}

TEST_F(PartialMessages, StreamedReplyComesInPiecesThenWhole) {
  const std::string reply = "Streaming a reply of twenty pieces, with non-ASCII text: grüße, 東京.";
  Events events;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, "turn\ninit\nstream 20 5 " + reply + "\nresult\n");
    EXPECT_TRUE(co_await s.send_turn("stream"));
    events = co_await collect_turn(s);
  });
  ASSERT_EQ(events.size(), 2u + 20u + 3u) << ::testing::PrintToString(events);
  std::string joined;
  for (std::size_t i = 2; i < 22; ++i) {
    const auto* t = std::get_if<Text>(&events[i]);
    ASSERT_TRUE(t && t->kind == TextKind::Delta) << i;
    EXPECT_FALSE(t->text.empty()) << i;
    joined += t->text;
  }
  EXPECT_EQ(joined, reply);
  EXPECT_EQ(events[22], BridgeEvent(Text{reply, TextKind::Final}));
  EXPECT_TRUE(std::holds_alternative<Usage>(events[23]));
  EXPECT_EQ(turn_error(events[24]), std::nullopt);
}

TEST_F(PartialMessages, StopInTheMiddleOfAStreamedReply) {
  Events events;
  run([&]() -> Awaitable<void> {
    Session s = make(Provider::Claude, "turn\ninit\nstream 20 200 a reply that is stopped part way\nresult\n");
    EXPECT_TRUE(co_await s.send_turn("stream"));
    std::size_t pieces = 0;
    while (auto ev = co_await s.next_event()) {
      events.push_back(*ev);
      if (std::holds_alternative<Text>(*ev) && ++pieces == 3) break;
    }
    EXPECT_TRUE(co_await s.interrupt());
    auto rest = co_await collect_turn(s);
    events.insert(events.end(), rest.begin(), rest.end());
  });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(turn_error(events.back()), "interrupted");
  std::size_t pieces = 0;
  for (const auto& ev : events) {
    const auto* t = std::get_if<Text>(&ev);
    if (!t) continue;
    EXPECT_EQ(t->kind, TextKind::Delta) << "no whole message after the stop: " << t->text;
    ++pieces;
  }
  EXPECT_GE(pieces, 3u);
  EXPECT_LT(pieces, 20u);
}

}  // namespace
}  // namespace korvel::session::testing
