// Claude Code's streamed partial messages, as the real CLI writes them with --include-partial-messages,
// through the parser and the policy: text pieces arrive before their whole message, the other
// stream_event kinds give nothing, and nothing trips the lockdown.
#include <gtest/gtest.h>

#include <map>

#include "common/json.hpp"
#include "parse/claude.hpp"
#include "policy/policy.hpp"
#include "testing/partial_turns.hpp"
#include "testing/event_print.hpp"

using namespace korvel::event;
using korvel::policy::Policy;
using Events = std::vector<BridgeEvent>;

namespace {

namespace bj = boost::json;

using korvel::testing::partial::line_kind;
using korvel::testing::partial::recorded_turn;
using korvel::testing::partial::sample_lines;

// The kind of a stream_event line (see line_kind), else "".
std::string stream_kind(const std::string& line) {
  std::string kind = line_kind(line);
  return kind.rfind("stream_event", 0) == 0 ? kind : std::string();
}

struct Fed {
  Events events;
  std::vector<korvel::policy::Violation> violations;
};

Fed feed(const std::vector<std::string>& lines) {
  korvel::parse::claude::ClaudeParser parser;
  Policy policy = Policy::for_provider(korvel::provider::Provider::Claude);
  Fed out;
  for (const auto& line : lines)
    for (auto& ev : parser.feed_line(line)) {
      if (auto v = policy.observe(ev)) out.violations.push_back(*v);
      out.events.push_back(std::move(ev));
    }
  return out;
}

TEST(PartialMessages, RecordedTurnsGiveTheExactEventsAndPassThePolicy) {
  Fed fed = feed(sample_lines());
  Events want = recorded_turn("toolu_fake_4");
  Events second = recorded_turn("toolu_fake_6");
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(fed.events, want);
  EXPECT_TRUE(fed.violations.empty()) << ::testing::PrintToString(fed.violations);
}

// Every stream_event kind of the recording, line by line: only a text delta gives an event, the
// delta's text as it is.
TEST(PartialMessages, OfTheRecordedStreamKindsOnlyTextDeltasGiveEvents) {
  const std::map<std::string, std::size_t> kinds_seen_in_recording = {
      {"stream_event/message_start", 4},
      {"stream_event/content_block_start/tool_use", 2},
      {"stream_event/content_block_start/text", 2},
      {"stream_event/content_block_delta/input_json_delta", 2},
      {"stream_event/content_block_delta/text_delta", 4},
      {"stream_event/content_block_stop", 4},
      {"stream_event/message_delta", 4},
      {"stream_event/message_stop", 4},
  };
  std::map<std::string, std::size_t> counted;
  korvel::parse::claude::ClaudeParser parser;
  Policy policy(false);
  for (const auto& line : sample_lines()) {
    const std::string kind = stream_kind(line);
    if (kind.empty()) continue;
    ++counted[kind];
    Events got = parser.feed_line(line);
    for (const auto& ev : got) EXPECT_FALSE(policy.observe(ev)) << line;
    if (kind == "stream_event/content_block_delta/text_delta") {
      auto v = korvel::json::read(line);
      const auto& delta = v->at("event").at("delta");
      EXPECT_EQ(got, (Events{Text{std::string(delta.at("text").as_string()), TextKind::Delta}})) << line;
    } else {
      EXPECT_EQ(got, Events{}) << line;
    }
  }
  EXPECT_EQ(counted, kinds_seen_in_recording);
}

// Within each message the pieces come first, in order, and join to the whole text that follows them.
TEST(PartialMessages, PiecesComeBeforeTheirWholeMessageAndJoinToIt) {
  Fed fed = feed(sample_lines());
  std::string joined;
  std::size_t finals = 0, pieces = 0;
  for (const auto& ev : fed.events) {
    const auto* t = std::get_if<Text>(&ev);
    if (!t) continue;
    if (t->kind == TextKind::Delta) {
      joined += t->text;
      ++pieces;
      continue;
    }
    EXPECT_EQ(joined, t->text);
    EXPECT_GT(pieces, 0u);
    joined.clear();
    pieces = 0;
    ++finals;
  }
  EXPECT_EQ(finals, 2u);
  EXPECT_TRUE(joined.empty()) << "pieces without their whole message: " << joined;
}

// A thinking block streams the same way: the recorded text block with its block and delta types
// turned into thinking ones gives the reasoning pieces in order; a signature delta gives nothing.
TEST(PartialMessages, ThinkingPiecesInTheRecordedShape) {
  Events got;
  korvel::parse::claude::ClaudeParser parser;
  Policy policy(false);
  for (auto line : sample_lines()) {
    const std::string kind = stream_kind(line);
    if (kind != "stream_event/content_block_delta/text_delta") continue;
    auto v = korvel::json::read(line);
    ASSERT_TRUE(v);
    bj::object& delta = v->at("event").at("delta").as_object();
    const std::string text(delta.at("text").as_string());
    for (const auto& [type, key] : {std::pair{"thinking_delta", "thinking"}, std::pair{"signature_delta", "signature"}}) {
      bj::object d;
      d["type"] = type;
      d[key] = text;
      v->at("event").as_object()["delta"] = d;
      for (auto& ev : parser.feed_line(korvel::json::to_text(*v))) {
        EXPECT_FALSE(policy.observe(ev));
        got.push_back(std::move(ev));
      }
    }
    if (got.size() == 2) break;  // the two pieces of the first message
  }
  EXPECT_EQ(got, (Events{Thinking{R"(Tool said: [{"type": "tex)"}, Thinking{R"(t", "text": "echo: ping"}])"}}));
}

}  // namespace
