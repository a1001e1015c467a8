// Streamed replies in the real window: korvel-desktop with the fake Claude Code on the PATH, which
// writes a reply in pieces as the real CLI does with partial messages on. A recorder listening after
// the page's own listener notes, at each event's arrival, what the page shows of the turn's reply.
#include <gtest/gtest.h>

#include "testing/agents.hpp"
#include "testing/chat_page.hpp"

namespace korvel::testing::e2e {
namespace {

std::string text(const bj::value& v) { return json::to_text(v); }

// At every "cli://event": the event's kind, a text event's kind and piece, the session's state and
// the text lines of the event's turn as the page shows them (text and data-streaming).
constexpr const char* kRecorder = R"JS(
const done = arguments[arguments.length - 1];
const snaps = window.__streamSnaps = [];
window.__KORVEL__.event.listen('cli://event', e => {
  const p = e.payload, ev = p.event;
  const card = document.querySelector('article.session[data-session-id="' + p.sessionId + '"]');
  const lines = card ? [...card.querySelectorAll('li.event[data-kind=text]')]
      .filter(li => li.dataset.turnId === p.turnId)
      .map(li => ({text: li.querySelector('.body').textContent, streaming: li.dataset.streaming || null})) : [];
  const isText = ev.type === 'bridge' && ev.data.type === 'text';
  snaps.push({turnId: p.turnId, kind: ev.type === 'bridge' ? ev.data.type : ev.type,
              textKind: isText ? ev.data.data.kind : null, piece: isText ? ev.data.data.text : null,
              state: card ? card.dataset.state : null, lines: lines});
}).then(() => done(true), err => done(String(err)));
)JS";

const std::string kReply =
    "A reply that the page shows growing, piece by piece \xE2\x80\x94 twenty of them \xE2\x80\x94 before it is whole.";

class StreamingWindow : public ::testing::Test {
 protected:
  std::unique_ptr<AgentsOnPath> agents;
  std::unique_ptr<DesktopSession> s;
  std::unique_ptr<ChatPage> page;
  std::string session;

  void SetUp() override {
    if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
    const fs::path scenarios = fs::path(KORVEL_SOURCE_DIR) / "cli-bridge/tests/fixtures/scenarios";
    agents = std::make_unique<AgentsOnPath>(binary_dir(), scenarios / "e2e-claude-stream.scenario",
                                            scenarios / "e2e-codex-chat.scenario");
    s = std::make_unique<DesktopSession>(SessionOptions{agents->program(), agents->env()});
    ASSERT_TRUE(s->ok()) << s->error();
    page = std::make_unique<ChatPage>(*s);
    ASSERT_TRUE(s->wait_until("return window.__korvelListening === true;", 30)) << "the page never listened";
    ASSERT_EQ(s->execute_async(kRecorder), bj::value(true));
    session = page->open_session("claude");
    ASSERT_FALSE(session.empty()) << text(s->execute("return window.__korvelCommands;"));
  }
  void TearDown() override {
    page.reset();
    s.reset();
    agents.reset();
  }

  // Waits until the page has the turn's event of that kind (a host event, or a bridge event's type).
  bool wait_event(const std::string& turn, const std::string& kind) {
    return !page->wait_for("return window.__korvelSeen.some(p => p.turnId === " + js_string(turn) +
                           " && (p.event.type === 'bridge' ? p.event.data.type : p.event.type) === " + js_string(kind) + ");")
                .is_null();
  }

  // The recorder's notes of one turn, in arrival order.
  std::vector<bj::object> snaps(const std::string& turn) {
    std::vector<bj::object> out;
    auto v = s->execute("return window.__streamSnaps;");
    if (v.is_array())
      for (const auto& snap : v.as_array())
        if (snap.at("turnId") == bj::value(turn)) out.push_back(snap.as_object());
    return out;
  }
};

bj::array shown(std::string_view line_text, const char* streaming) {
  bj::object line{{"text", line_text}, {"streaming", streaming ? bj::value(streaming) : bj::value(nullptr)}};
  return bj::array{line};
}

TEST_F(StreamingWindow, ReplyGrowsAsItsPiecesArriveAndTheWholeMessageReplacesThem) {
  const std::string turn = page->send(session, "stream to me");
  ASSERT_FALSE(turn.empty());
  // The session's first turn ends with the notice that its conversation can be resumed.
  ASSERT_TRUE(wait_event(turn, "resumable")) << text(page->events(session));
  auto notes = snaps(turn);

  // Twenty pieces, each shown at once on the reply's one line while the turn still runs.
  std::string joined;
  std::size_t pieces = 0, at = 0;
  for (; at < notes.size() && notes[at].at("kind") != bj::value("text"); ++at) {
  }
  for (; at < notes.size() && notes[at].at("textKind") == bj::value("delta"); ++at, ++pieces) {
    SCOPED_TRACE("piece " + std::to_string(pieces));
    const auto& n = notes[at];
    const std::string piece(n.at("piece").as_string());
    EXPECT_FALSE(piece.empty());
    joined += piece;
    EXPECT_EQ(n.at("lines"), shown(joined, "true"));
    EXPECT_EQ(n.at("state"), bj::value("busy"));
  }
  EXPECT_EQ(pieces, 20u) << text(page->events(session));
  EXPECT_EQ(joined, kReply);

  // Then the whole message, which replaces the pieces on the same line, and the end of the turn.
  ASSERT_LT(at, notes.size());
  EXPECT_EQ(notes[at].at("textKind"), bj::value("final"));
  EXPECT_EQ(notes[at].at("piece"), bj::value(kReply));
  EXPECT_EQ(notes[at].at("lines"), shown(kReply, nullptr));
  std::vector<std::string> rest;
  for (++at; at < notes.size(); ++at) rest.push_back(std::string(notes[at].at("kind").as_string()));
  EXPECT_EQ(rest, (std::vector<std::string>{"usage", "turn_done", "resumable"}));

  // Every event reached the page once, in order; the page shows the reply once.
  auto events = page->events(session);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].at("seq"), bj::value(i + 1)) << text(events[i]);
  EXPECT_EQ(events.size(), notes.size());
  EXPECT_EQ(s->execute("return [...document.querySelectorAll('" + page->card(session) +
                       " li.event[data-kind=text] .body')].map(b => b.textContent);"),
            (bj::array{bj::value(kReply)}));
}

TEST_F(StreamingWindow, StoppedReplyKeepsItsPiecesAndTheNextTurnStreamsAgain) {
  const std::string first = page->send(session, "stream to me");
  ASSERT_TRUE(page->wait_turn_done(first)) << text(page->events(session));
  const std::string turn = page->send(session, "stream slowly");
  ASSERT_FALSE(turn.empty());
  // Stop once the page shows part of the reply.
  ASSERT_FALSE(page->wait_for("return document.querySelector('" + page->card(session) +
                              " li.event[data-streaming=true]') !== null;")
                   .is_null())
      << text(page->events(session));
  ASSERT_TRUE(page->click(page->card(session) + " button.interrupt"));
  ASSERT_TRUE(wait_event(turn, "turn_error")) << text(page->events(session));

  std::string joined;
  std::size_t pieces = 0;
  for (const auto& n : snaps(turn)) {
    if (n.at("textKind") == bj::value("delta")) {
      joined += std::string(n.at("piece").as_string());
      ++pieces;
    }
    EXPECT_NE(n.at("textKind"), bj::value("final")) << "a whole message after the stop";
  }
  EXPECT_GE(pieces, 1u);
  EXPECT_LT(pieces, 20u);
  // The line keeps what came, marked as stopped; the turn ended interrupted.
  auto lines = s->execute("const lis = [...document.querySelectorAll('" + page->card(session) +
                          " li.event[data-kind=text]')].filter(li => li.dataset.turnId === " + js_string(turn) +
                          "); return lis.map(li => ({text: li.querySelector('.body').textContent,"
                          " streaming: li.dataset.streaming || null}));");
  EXPECT_EQ(lines, shown(joined, "stopped"));
  EXPECT_TRUE(std::string("A reply stopped part way.").starts_with(joined)) << joined;
  EXPECT_EQ(snaps(turn).back().at("kind"), bj::value("turn_error"));

  // A new turn opens a new line of its own.
  const std::string next = page->send(session, "echo this");
  ASSERT_TRUE(page->wait_turn_done(next)) << text(page->events(session));
  auto notes = snaps(next);
  ASSERT_FALSE(notes.empty());
  const auto& last_text = std::find_if(notes.rbegin(), notes.rend(), [](const bj::object& n) {
    return n.at("kind") == bj::value("text");
  });
  ASSERT_NE(last_text, notes.rend());
  const std::string echoed(last_text->at("piece").as_string());
  EXPECT_TRUE(echoed.ends_with("echo this")) << echoed;
  EXPECT_EQ(last_text->at("lines"), shown(echoed, nullptr));
}

}  // namespace
}  // namespace korvel::testing::e2e
