// Chat from the front end, end to end: korvel-desktop in the real window with the real korvel-mcp
// beside it, the fake Claude Code and Codex CLIs on the PATH. The tests press the page's own
// buttons and read what the page saw from window.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "testing/agents.hpp"
#include "testing/chat_page.hpp"
#include "testing/fake_log.hpp"
#include "testing/processes.hpp"

namespace korvel::testing::e2e {
namespace {

fs::path scenario(const char* name) { return fs::path(KORVEL_SOURCE_DIR) / "cli-bridge/tests/fixtures/scenarios" / name; }

std::string text(const bj::value& v) { return json::to_text(v); }

class ChatWindow : public ::testing::Test {
 protected:
  std::unique_ptr<AgentsOnPath> agents;
  std::unique_ptr<DesktopSession> s;
  std::unique_ptr<ChatPage> page;
  fs::path exit_status;

  void SetUp() override {
    if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  }
  // The window driver starts a script that runs the program and then writes its exit status: the
  // driver reaps the program itself and reports nothing of how it ended. Where glibc has its heap
  // checks, the program runs with them, so that a corrupted heap ends it instead of passing unseen.
  void start(const char* claude_scenario, const char* codex_scenario) {
    agents = std::make_unique<AgentsOnPath>(binary_dir(), scenario(claude_scenario), scenario(codex_scenario));
    exit_status = agents->program().parent_path().parent_path() / "exit-status";
    const fs::path program = exit_status.parent_path() / "korvel-desktop-then-status";
    std::ofstream(program, std::ios::binary)
        << "#!/bin/sh\n"
        << "if /sbin/ldconfig -p 2>/dev/null | grep -q libc_malloc_debug.so.0; then\n"
        << "  export LD_PRELOAD=libc_malloc_debug.so.0 GLIBC_TUNABLES=glibc.malloc.check=3\nfi\n"
        << shell_quote(agents->program().string()) << " \"$@\"\necho $? > "
        << shell_quote(exit_status.string() + ".part") << " && mv " << shell_quote(exit_status.string() + ".part")
        << " " << shell_quote(exit_status.string()) << "\n";
    fs::permissions(program, fs::perms(0755));
    s = std::make_unique<DesktopSession>(SessionOptions{program, agents->env()});
    ASSERT_TRUE(s->ok()) << s->error();
    ASSERT_TRUE(s->error().empty()) << s->error();
    page = std::make_unique<ChatPage>(*s);
    ASSERT_TRUE(s->wait_until("return window.__korvelListening === true;", 30)) << "the page never listened";
  }
  void TearDown() override {
    page.reset();
    s.reset();  // ends the program, which closes its sessions
    if (agents) expect_clean_exit();
    agents.reset();
  }

  // With the page's own answers switched off, opens a Claude Code session and sends a turn whose
  // scenario calls a page tool; returns once the page holds that call, unanswered.
  void call_left_waiting(std::string& session, std::string& turn, bj::value& call) {
    ASSERT_TRUE(page->click("#tool-auto"));
    session = page->open_session("claude");
    ASSERT_FALSE(session.empty());
    turn = page->send(session, "call and wait");
    call = page->wait_for("return window.__korvelToolCalls[0] || null;");
    ASSERT_TRUE(call.is_object());
  }
  // The program, its window closed, ends within 30 s with status 0, whatever the test did before.
  void expect_clean_exit() {
    EXPECT_TRUE(korvel::testing::eventually([&] { return fs::exists(exit_status); }, std::chrono::seconds(30)))
        << "the program did not end within 30 s of its window closing";
    EXPECT_EQ(read_text(exit_status), "0\n") << "the exit status (128 + the signal's number for a signal)";
    fs::remove(exit_status);
  }
  // Opens a Claude Code session and runs its first turn (of e2e-claude-chat) to its end.
  void claude_after_first_turn(std::string& session) {
    session = page->open_session("claude");
    ASSERT_FALSE(session.empty()) << text(s->execute("return window.__korvelCommands;"));
    const std::string turn = page->send(session, "first");
    ASSERT_TRUE(page->wait_turn_done(turn)) << text(page->events(session));
  }
  // Opens both agents' sessions and leaves each CLI's history: one Claude Code turn (one project
  // folder), two Codex turns (one record per Codex process).
  void both_with_history(std::string& claude, std::string& codex) {
    ASSERT_NO_FATAL_FAILURE(claude_after_first_turn(claude));
    codex = page->open_session("codex");
    ASSERT_FALSE(codex.empty()) << text(s->execute("return window.__korvelCommands;"));
    for (const char* message : {"first", "second"}) {
      const std::string turn = page->send(codex, message);
      ASSERT_TRUE(page->wait_turn_done(turn)) << text(page->events(codex));
    }
    ASSERT_EQ(entries(claude_projects(), false).size(), 1u);
    ASSERT_EQ(entries(codex_sessions(), true).size(), 2u);
  }
  // The program's "cli" folder under its data directory (XDG_DATA_HOME is the session's home/data).
  fs::path cli_dir() const {
    for (const auto& e : entries(s->home() / "data", false))
      if (fs::is_directory(e / "cli")) return e / "cli";
    return {};
  }
  // The sessions' run and work directories of both CLIs, in name order.
  std::vector<fs::path> session_dirs() const {
    std::vector<fs::path> out;
    for (const char* dir : {"claude/run", "claude/work", "codex/run", "codex/work"})
      for (auto& e : entries(cli_dir() / dir, false)) out.push_back(std::move(e));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The process ids of the fake CLIs started so far (their start lines in the fakes' log).
  std::vector<int> cli_pids() const {
    std::vector<int> out;
    for (const auto& r : korvel::testing::fake_log::read(agents->log()))
      if (r.key == "argv") out.push_back(r.pid);
    return out;
  }

  fs::path claude_projects() const { return s->home() / ".claude/projects"; }
  fs::path codex_sessions() const { return s->home() / ".codex/sessions"; }

  // The entries of a directory, or the files anywhere below it; none when it does not exist.
  static std::vector<fs::path> entries(const fs::path& root, bool recursive) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (recursive) {
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    } else {
      for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path());
    }
    return out;
  }
};

// The events' numbers run on without a gap from first_seq.
void expect_well_ordered(const bj::array& events, std::uint64_t first_seq) {
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].at("seq"), bj::value(first_seq + i)) << text(events[i]);
}

bj::array of_turn(const bj::array& events, const std::string& turn) {
  bj::array out;
  for (const auto& e : events)
    if (e.at("turnId") == bj::value(turn)) out.push_back(e);
  return out;
}

std::vector<std::string> kinds(const bj::array& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(kind_of(e));
  return out;
}

std::vector<bj::value> data_of(const bj::array& events, const std::string& kind) {
  std::vector<bj::value> out;
  for (const auto& e : events)
    if (kind_of(e) == kind) out.push_back(e.at("event").at("data").at("data"));
  return out;
}

TEST_F(ChatWindow, BothAgentsChatAndCallThePagesTools) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  // The page's own readiness check shows both CLIs ready.
  ASSERT_FALSE(page->wait_for("return document.querySelector('tr[data-provider=claude] .state').textContent === 'ready' && "
                              "document.querySelector('tr[data-provider=codex] .state').textContent === 'ready';",
                              60)
                   .is_null())
      << text(s->execute("return window.__korvelCommands;"));
  auto status = page->command_outcome("cli_status", 0);
  for (const auto& r : status.at("value").at("providers").as_array()) EXPECT_EQ(r.at("state"), bj::value("Ready")) << text(r);

  const std::string claude = page->open_session("claude");
  ASSERT_FALSE(claude.empty()) << text(s->execute("return window.__korvelCommands;"));
  const std::string codex = page->open_session("codex");
  ASSERT_FALSE(codex.empty()) << text(s->execute("return window.__korvelCommands;"));

  const std::string t1 = page->send(claude, "Hello, agent");
  ASSERT_FALSE(t1.empty());
  ASSERT_TRUE(page->wait_turn_done(t1)) << text(page->events(claude));
  const std::string tc = page->send(codex, "Hello, Codex");
  ASSERT_FALSE(tc.empty());
  ASSERT_TRUE(page->wait_turn_done(tc)) << text(page->events(codex));

  // Claude Code: its turn, numbered from 1, with both tool calls answered by the page.
  auto ce = page->events(claude);
  expect_well_ordered(ce, 1);
  EXPECT_EQ(of_turn(ce, t1).size(), ce.size()) << text(ce);
  auto texts = data_of(ce, "text");
  ASSERT_FALSE(texts.empty()) << text(ce);
  EXPECT_EQ(texts[0], (bj::object{{"text", "Hello from the fake agent"}, {"kind", "final"}}));
  auto uses = data_of(ce, "tool_use");
  ASSERT_EQ(uses.size(), 2u) << text(ce);
  EXPECT_EQ(uses[0].at("name"), bj::value("page_state"));
  EXPECT_EQ(uses[1].at("name"), bj::value("echo"));
  for (const auto& u : uses) EXPECT_EQ(u.at("server"), bj::value("korvel"));
  auto results = data_of(ce, "tool_result");
  ASSERT_EQ(results.size(), 2u) << text(ce);
  // page_state lists the two open sessions, the calling one busy with its turn.
  auto state = json::read(std::string(results[0].at("output").as_string()));
  ASSERT_TRUE(state) << results[0];
  const bj::value expected_state = {
      {"sessions", bj::array{bj::object{{"provider", "claude"}, {"sessionId", claude}, {"state", "busy"}},
                             bj::object{{"provider", "codex"}, {"sessionId", codex}, {"state", "idle"}}}}};
  EXPECT_EQ(*state, expected_state) << results[0];
  EXPECT_EQ(results[1].at("output"), bj::value(R"({"echo":{"text":"ping"}})"));
  for (const auto& r : results) EXPECT_EQ(r.at("is_error"), bj::value(false));
  auto done = data_of(ce, "turn_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (bj::object{{"error", nullptr}}));
  for (const auto& k : kinds(ce)) EXPECT_TRUE(k != "violation" && k != "turn_error") << k;

  // Codex: numbered from 1 on its own, its call answered in the same way.
  auto xe = page->events(codex);
  expect_well_ordered(xe, 1);
  auto xresults = data_of(xe, "tool_result");
  ASSERT_EQ(xresults.size(), 1u) << text(xe);
  EXPECT_EQ(xresults[0].at("output"), bj::value(R"({"echo":{"text":"from codex"}})"));
  auto xtexts = data_of(xe, "text");
  ASSERT_EQ(xtexts.size(), 1u) << text(xe);
  EXPECT_EQ(xtexts[0].at("text"), bj::value("Codex says hi"));
  EXPECT_EQ(data_of(xe, "turn_done"), (std::vector<bj::value>{bj::object{{"error", nullptr}}}));

  // The page got each call once, answered it once, and every answer was taken.
  auto calls = page->tool_calls();
  ASSERT_EQ(calls.size(), 3u) << text(calls);
  const std::pair<std::string, std::string> expected_calls[] = {{claude, "page_state"}, {claude, "echo"}, {codex, "echo"}};
  std::set<std::string> call_ids;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].at("sessionId"), bj::value(expected_calls[i].first));
    EXPECT_EQ(calls[i].at("name"), bj::value(expected_calls[i].second));
    EXPECT_EQ(calls[i].at("turnId"), bj::value(i < 2 ? t1 : tc));
    const std::string id(calls[i].at("callId").as_string());
    EXPECT_TRUE(id.size() == 34 && id.rfind("c-", 0) == 0) << id;
    call_ids.insert(id);
  }
  EXPECT_EQ(call_ids.size(), 3u);
  auto answers = page->tool_answers();
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) EXPECT_EQ(a.at("reply"), (bj::object{{"ok", true}, {"value", bj::object{}}})) << text(a);

  // What the page shows: one line per event, with its number, and the session idle again.
  for (const auto& [id, events] : {std::pair{claude, ce}, std::pair{codex, xe}}) {
    auto shown = s->execute("return [...document.querySelectorAll('" + page->card(id) +
                            " li.event')].map(li => Number(li.dataset.seq));");
    bj::array seqs;
    for (const auto& e : events) seqs.push_back(e.at("seq"));
    EXPECT_EQ(shown, seqs);
    EXPECT_TRUE(page->wait_for("return document.querySelector('" + page->card(id) + "').dataset.state === 'idle';", 10)
                    .is_bool());
  }
  auto shown_result = s->execute("return [...document.querySelectorAll('" + page->card(claude) +
                                 " li.event[data-kind=tool_result] .body')].pop().textContent;");
  EXPECT_EQ(shown_result, bj::value(R"(tool result: {"echo":{"text":"ping"}})"));
}

// Closing the window after answered tool calls, with both sessions still open, ends the program
// with status 0: quitting must not touch what is already gone (the tasks that the run time still
// held once freed the state they used, and the program died of a corrupted heap).
TEST_F(ChatWindow, QuitAfterAnsweredToolCallsExitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  const std::string claude = page->open_session("claude");
  ASSERT_FALSE(claude.empty()) << text(s->execute("return window.__korvelCommands;"));
  const std::string codex = page->open_session("codex");
  ASSERT_FALSE(codex.empty()) << text(s->execute("return window.__korvelCommands;"));
  for (const auto& [session, message] : {std::pair{claude, "Hello, agent"}, std::pair{codex, "Hello, Codex"}}) {
    const std::string turn = page->send(session, message);
    ASSERT_TRUE(page->wait_turn_done(turn)) << text(page->events(session));
  }
  ASSERT_EQ(page->tool_answers().size(), 3u);

  s->end();
  expect_clean_exit();
  agents.reset();
}

// Stop buttons during running turns of both agents end those turns as interrupted; the sessions
// take turns again, with their events numbered on.
TEST_F(ChatWindow, StopEndsTheRunningTurnsOfBothAgents) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-interrupt.scenario"));
  const std::string claude = page->open_session("claude");
  const std::string codex = page->open_session("codex");
  ASSERT_FALSE(claude.empty() || codex.empty()) << text(s->execute("return window.__korvelCommands;"));

  // The first Claude Code turn runs to its end; the second one streams and then waits.
  const std::string t1 = page->send(claude, "first");
  ASSERT_TRUE(page->wait_turn_done(t1));
  const auto after_first = page->events(claude).size();
  const std::string t2 = page->send(claude, "keep working");
  ASSERT_FALSE(t2.empty());
  const std::string tc = page->send(codex, "think");
  ASSERT_FALSE(tc.empty());
  ASSERT_FALSE(page->wait_for("return window.__korvelSeen.some(p => p.turnId === " + js_string(t2) +
                              " && p.event.type === 'bridge' && p.event.data.type === 'text');")
                   .is_null());
  ASSERT_FALSE(page->wait_for("return window.__korvelSeen.some(p => p.turnId === " + js_string(tc) +
                              " && p.event.type === 'bridge' && p.event.data.type === 'thinking');")
                   .is_null());
  for (const auto& [id, turn] : {std::pair{claude, t2}, std::pair{codex, tc}}) {
    EXPECT_EQ(s->execute("return document.querySelector('" + page->card(id) + "').dataset.state;"), bj::value("busy"));
    ASSERT_TRUE(page->click(page->card(id) + " button.interrupt"));
    ASSERT_TRUE(page->wait_turn_done(turn)) << text(page->events(id));
    auto events = of_turn(page->events(id), turn);
    auto done = data_of(events, "turn_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], (bj::object{{"error", "interrupted"}})) << text(events);
    EXPECT_EQ(kinds(events).back(), "turn_error") << text(events);
    EXPECT_EQ(events.back().at("event").at("data"), (bj::object{{"code", "interrupted"}}));
    EXPECT_TRUE(page->wait_for("return document.querySelector('" + page->card(id) + "').dataset.state === 'idle';", 10)
                    .is_bool());
  }
  // The numbers of the second turn go on from the first; the next turn works again.
  auto claude_events = page->events(claude);
  expect_well_ordered(claude_events, 1);
  EXPECT_EQ(of_turn(claude_events, t2).at(0).at("seq"), bj::value(after_first + 1));
  // Quotation mark, reverse solidus and line break come back unchanged.
  const std::string odd = "say \"hi\" \\ back\nand again";
  const std::string t3 = page->send(claude, odd);
  ASSERT_TRUE(page->wait_turn_done(t3));
  auto texts = data_of(of_turn(page->events(claude), t3), "text");
  ASSERT_EQ(texts.size(), 1u) << text(page->events(claude));
  // The fake echoes the whole turn message, whose last part is the user's text as typed.
  const std::string echoed(texts[0].at("text").as_string());
  EXPECT_TRUE(echoed.ends_with("# User request\n" + odd)) << echoed;
  const std::string tc2 = page->send(codex, "again");
  ASSERT_TRUE(page->wait_turn_done(tc2));
}

// Closing Codex with deletion of its history removes only Codex's records, and the session is
// unknown afterwards.
TEST_F(ChatWindow, CloseWithHistoryDeletionRemovesOnlyThatAgentsRecords) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  std::string claude, codex;
  ASSERT_NO_FATAL_FAILURE(both_with_history(claude, codex));
  ASSERT_TRUE(page->click(page->card(codex) + " input.delete-history"));
  ASSERT_TRUE(page->click(page->card(codex) + " button.close"));
  auto closed = page->command_outcome("cli_session_close", 0);
  EXPECT_EQ(closed.at("ok"), bj::value(true)) << text(closed);
  EXPECT_EQ(closed.at("args").at("deleteHistory"), bj::value(true));
  EXPECT_TRUE(korvel::testing::eventually([&] { return entries(codex_sessions(), true).empty(); })) << "Codex history left";
  EXPECT_EQ(entries(claude_projects(), false).size(), 1u);
  auto after_close = s->invoke("cli_send", "{sessionId: " + js_string(codex) + ", text: 'hi', context: ''}");
  EXPECT_EQ(after_close, (bj::object{{"ok", false}, {"error", {{"code", "session_closed"}, {"message", "unknown session"}}}}));
}

// Sign-out closes every session and deletes no history.
TEST_F(ChatWindow, SignOutClosesEverySessionAndKeepsTheHistory) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  std::string claude, codex;
  ASSERT_NO_FATAL_FAILURE(both_with_history(claude, codex));
  ASSERT_TRUE(page->click("#sign-out"));
  auto out = page->command_outcome("cli_sign_out", 0);
  EXPECT_EQ(out.at("ok"), bj::value(true)) << text(out);
  for (const auto& id : {claude, codex}) {
    EXPECT_EQ(s->execute("return document.querySelector('" + page->card(id) + "').dataset.state;"), bj::value("closed"));
    auto after_sign_out = s->invoke("cli_interrupt", "{sessionId: " + js_string(id) + "}");
    EXPECT_EQ(after_sign_out, (bj::object{{"ok", false}, {"error", {{"code", "session_closed"}, {"message", "unknown session"}}}}));
  }
  EXPECT_EQ(entries(claude_projects(), false).size(), 1u);
  EXPECT_EQ(entries(codex_sessions(), true).size(), 2u);
}

// Deleting Claude Code's history from the page removes its record of a closed session.
TEST_F(ChatWindow, HistoryDeletionFromThePageRemovesAClosedSessionsRecord) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  std::string claude;
  ASSERT_NO_FATAL_FAILURE(claude_after_first_turn(claude));
  ASSERT_TRUE(page->click(page->card(claude) + " button.close"));
  auto closed = page->command_outcome("cli_session_close", 0);
  EXPECT_EQ(closed.at("ok"), bj::value(true)) << text(closed);
  ASSERT_EQ(entries(claude_projects(), false).size(), 1u) << "closing without deletion removed the history";
  ASSERT_TRUE(page->click("#history-provider option[value=claude]"));
  ASSERT_TRUE(page->click("#history-delete"));
  auto deleted = page->command_outcome("cli_history_delete", 0);
  EXPECT_EQ(deleted.at("value"), (bj::object{{"deleted", 1}})) << text(deleted);
  EXPECT_TRUE(entries(claude_projects(), false).empty());
  EXPECT_FALSE(page->wait_for("return document.getElementById('history-note').textContent === 'deleted 1';", 10).is_null());
}

// The page's answers to tool calls, odd ones too, reach the agent as they were given, and each call
// takes one answer: an answer twice, or to a call that does not exist, is stale.
TEST_F(ChatWindow, OddToolAnswersReachTheAgentOnce) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-answers.scenario", "e2e-codex-chat.scenario"));
  ASSERT_TRUE(page->click("#tool-auto"));  // the page now waits for the user to answer
  const std::string claude = page->open_session("claude");
  ASSERT_FALSE(claude.empty()) << text(s->execute("return window.__korvelCommands;"));
  const std::string t1 = page->send(claude, "call your tools");
  ASSERT_FALSE(t1.empty());

  const std::string huge(300000, 'x');
  std::string deep = "1";
  for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
  // Each call is answered by one case: with the page's own buttons, or straight through the command.
  struct Answer {
    const char* name;
    std::string ok;      // JavaScript
    std::string result;  // JavaScript
    const char* button;  // the page's button that answers, or none
  } answers[] = {
      {"run button", "true", "{echo: {n: 0}}", "button.run-tool"},
      {"object", "true", "{n: 1, nested: {a: [1, 2.5, -3], b: null}}", nullptr},
      {"huge string", "true", js_string(huge), nullptr},
      {"escapes and non-ASCII", "true",
       js_string("quote \" backslash \\ line\nbreak tab\t nul " + std::string(1, '\0') + " é 😀"), nullptr},
      {"null", "true", "null", nullptr},
      {"deep nesting", "true", deep, nullptr},
      {"decline button", "false", "{error: 'declined by the user'}", "button.decline-tool"},
      {"number", "true", "1e300", nullptr},
  };
  const std::size_t count = std::size(answers);
  for (std::size_t k = 0; k < count; ++k) {
    SCOPED_TRACE(answers[k].name);
    auto call = page->wait_for("return window.__korvelToolCalls[" + std::to_string(k) + "] || null;");
    ASSERT_TRUE(call.is_object()) << text(page->events(claude));
    EXPECT_EQ(call.at("sessionId"), bj::value(claude));
    EXPECT_EQ(call.at("turnId"), bj::value(t1));
    EXPECT_EQ(call.at("name"), bj::value("echo"));
    EXPECT_EQ(call.at("arguments"), (bj::object{{"n", k}}));
    const std::string call_id(call.at("callId").as_string());
    const std::string item = "#tool-calls li[data-call-id=\"" + call_id + "\"]";
    EXPECT_TRUE(page->wait_for("return !!document.querySelector('" + item + " button.run-tool');", 10).is_bool());
    const std::string ids = "turnId: " + js_string(t1) + ", callId: " + js_string(call_id);
    if (k == 0) {
      // A call the page never got is not there; a turn id that is not a UUID never reaches the table.
      auto unknown = s->invoke("cli_tool_result", "{turnId: " + js_string(t1) + ", callId: 'c-0', ok: true, result: 1}");
      EXPECT_EQ(unknown.at("error"), (bj::object{{"code", "stale_call"}, {"message", "no such pending tool call"}}));
      auto bad = s->invoke("cli_tool_result", "{turnId: 'nope', callId: 'c-0', ok: true, result: 1}");
      EXPECT_TRUE(bad.at("error").is_string()) << text(bad);
    }
    if (answers[k].button) {
      ASSERT_TRUE(page->click(item + " " + answers[k].button));
      auto reply = page->wait_for("const a = window.__korvelToolAnswers.find(a => a.callId === " + js_string(call_id) +
                                  "); return a && a.reply ? a.reply : null;");
      EXPECT_EQ(reply, (bj::object{{"ok", true}, {"value", bj::object{}}}));
      EXPECT_FALSE(page->wait_for("return document.querySelector('" + item + "').dataset.state === 'answered';", 10)
                       .is_null());
    } else {
      auto first = s->invoke("cli_tool_result", "{" + ids + ", ok: " + answers[k].ok + ", result: " + answers[k].result + "}");
      EXPECT_EQ(first, (bj::object{{"ok", true}, {"value", bj::object{}}})) << text(first).substr(0, 300);
    }
    auto again = s->invoke("cli_tool_result", "{" + ids + ", ok: true, result: 'again'}");
    EXPECT_EQ(again.at("error"), (bj::object{{"code", "stale_call"}, {"message", "no such pending tool call"}}));
  }
  ASSERT_TRUE(page->wait_turn_done(t1)) << text(page->events(claude));
  auto events = of_turn(page->events(claude), t1);
  auto results = data_of(events, "tool_result");
  ASSERT_EQ(results.size(), count) << text(events).substr(0, 2000);
  for (std::size_t k = 0; k < count; ++k) {
    SCOPED_TRACE(answers[k].name);
    // The agent got the page's result as the tool's text, with the error flag as the page said.
    auto sent = s->execute("return JSON.stringify(" + answers[k].result + ");");
    ASSERT_TRUE(sent.is_string());
    auto expected = json::read(std::string(sent.as_string()));
    ASSERT_TRUE(expected);
    auto got = json::read(std::string(results[k].at("output").as_string()));
    ASSERT_TRUE(got) << std::string(results[k].at("output").as_string()).substr(0, 300);
    EXPECT_EQ(*got, *expected);
    EXPECT_EQ(results[k].at("is_error"), bj::value(answers[k].ok == "false"));
  }
  for (const auto& e : events) EXPECT_NE(kind_of(e), "violation") << text(e);
}

// A flood of sends while a turn runs: each one is refused, an at-once command still answers, and
// the session works on after the turn is stopped.
TEST_F(ChatWindow, SendsDuringARunningTurnAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  // The first turn runs to its end; the second one streams and then waits.
  std::string claude;
  ASSERT_NO_FATAL_FAILURE(claude_after_first_turn(claude));
  const std::string t2 = page->send(claude, "wait");
  ASSERT_FALSE(t2.empty());
  ASSERT_FALSE(page->wait_for("return window.__korvelSeen.some(p => p.turnId === " + js_string(t2) +
                              " && p.event.type === 'bridge' && p.event.data.type === 'text');")
                   .is_null());
  auto flood = s->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const sends = [];"
      "for (let i = 0; i < 60; i++) sends.push(window.__KORVEL__.invoke('cli_send', {sessionId: " + js_string(claude) +
      ", text: 'flood ' + i, context: ''}).then(v => 'ok', e => e.code));"
      "window.__KORVEL__.invoke('cli_tool_result', {turnId: " + js_string(t2) + ", callId: 'c-none', ok: true, result: 0})"
      ".then(v => 'answered', e => e.code).then(at_once => Promise.all(sends).then(all => done({at_once, all})));");
  ASSERT_TRUE(flood.is_object()) << text(flood);
  EXPECT_EQ(flood.at("at_once"), bj::value("stale_call"));
  ASSERT_EQ(flood.at("all").as_array().size(), 60u);
  for (const auto& r : flood.at("all").as_array()) EXPECT_EQ(r, bj::value("turn_in_progress"));
  ASSERT_TRUE(page->click(page->card(claude) + " button.interrupt"));
  ASSERT_TRUE(page->wait_turn_done(t2));
  const std::string t3 = page->send(claude, "still there?");
  ASSERT_TRUE(page->wait_turn_done(t3));
  expect_well_ordered(page->events(claude), 1);
}

// A blank message from the box is refused, and the page says why and stays usable.
TEST_F(ChatWindow, BlankMessageIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  const std::string claude = page->open_session("claude");
  ASSERT_FALSE(claude.empty()) << text(s->execute("return window.__korvelCommands;"));
  const int sends = page->command_count("cli_send");
  ASSERT_TRUE(page->type_into(page->card(claude) + " textarea.message", "  \n "));
  ASSERT_TRUE(page->click(page->card(claude) + " button.send"));
  auto blank = page->command_outcome("cli_send", sends);
  ASSERT_TRUE(blank.is_object()) << text(s->execute("return window.__korvelCommands.slice(-3);"));
  EXPECT_EQ(blank.at("error"), (bj::object{{"code", "empty_message"}, {"message", "message is empty"}}));
  EXPECT_EQ(s->execute("return document.querySelector('" + page->card(claude) + " .note').textContent;"),
            bj::value("empty_message: message is empty"));
  EXPECT_FALSE(page->wait_for("return document.querySelector('" + page->card(claude) + "').dataset.state === 'idle';", 10)
                   .is_null());
}

// An open that the host refuses leaves nothing behind, beside a session that stays.
TEST_F(ChatWindow, RefusedOpenLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  std::string claude;
  ASSERT_NO_FATAL_FAILURE(claude_after_first_turn(claude));
  ASSERT_FALSE(cli_dir().empty());
  const auto before = session_dirs();
  ASSERT_FALSE(before.empty()) << "the open session has no directories under " << cli_dir();
  auto refused = s->invoke("cli_session_open",
                           "{params: {provider: 'claude', mode: '', instructions: '', tools: [{title: 'x'}]}}");
  EXPECT_EQ(refused.at("error"),
            (bj::object{{"code", "invalid_arguments"}, {"message", "the tool list is empty or malformed"}}));
  EXPECT_TRUE(korvel::testing::eventually([&] { return session_dirs() == before; }))
      << "the refused open left a session directory under " << cli_dir();
  auto status = s->invoke("cli_status");
  EXPECT_EQ(status.at("ok"), bj::value(true)) << text(status);
}

// A closed session is unknown to every command, and its directories go.
TEST_F(ChatWindow, ClosedSessionIsUnknownAndItsDirectoriesGo) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  std::string claude;
  ASSERT_NO_FATAL_FAILURE(claude_after_first_turn(claude));
  ASSERT_FALSE(cli_dir().empty());
  ASSERT_TRUE(page->click(page->card(claude) + " button.close"));
  EXPECT_EQ(page->command_outcome("cli_session_close", 0).at("ok"), bj::value(true));
  const bj::object unknown{{"code", "session_closed"}, {"message", "unknown session"}};
  for (const char* cmd : {"cli_send", "cli_interrupt", "cli_session_close"}) {
    auto v = s->invoke(cmd, "{sessionId: " + js_string(claude) + ", text: 'hi', context: ''}");
    EXPECT_EQ(v.at("error"), unknown) << cmd << " " << text(v);
  }
  EXPECT_TRUE(korvel::testing::eventually([&] { return session_dirs().empty(); }))
      << "a session directory was left under " << cli_dir();
  auto status = s->invoke("cli_status");
  EXPECT_EQ(status.at("ok"), bj::value(true)) << text(status);
}

// Closing a session while one of its tool calls waits for the page: the close answers at once,
// the CLI and the session's directories go, and the close ends the waiting call, so that the page's
// late answer to it is stale.
TEST_F(ChatWindow, CloseWhileAToolCallWaits) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-answers.scenario", "e2e-codex-chat.scenario"));
  std::string claude, t1;
  bj::value call;
  ASSERT_NO_FATAL_FAILURE(call_left_waiting(claude, t1, call));
  const auto pids = cli_pids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_FALSE(cli_dir().empty());

  ASSERT_TRUE(page->click(page->card(claude) + " input.delete-history"));
  ASSERT_TRUE(page->click(page->card(claude) + " button.close"));
  EXPECT_EQ(page->command_outcome("cli_session_close", 0).at("ok"), bj::value(true));
  EXPECT_TRUE(korvel::testing::dead_eventually(pids[0], std::chrono::seconds(15))) << "the CLI outlived its session";
  EXPECT_TRUE(korvel::testing::eventually([&] {
    return entries(cli_dir() / "claude/run", false).empty() && entries(cli_dir() / "claude/work", false).empty();
  })) << "the session's directories were left";
  EXPECT_TRUE(entries(claude_projects(), false).empty()) << "the history was left";

  const std::string answer = "{turnId: " + js_string(t1) + ", callId: " + js_string(std::string(call.at("callId").as_string())) +
                             ", ok: true, result: 'late'}";
  EXPECT_EQ(s->invoke("cli_tool_result", answer).at("error"),
            (bj::object{{"code", "stale_call"}, {"message", "no such pending tool call"}}));
  // The closed turn ended without a turn_done of its own.
  for (const auto& e : page->events(claude)) EXPECT_NE(kind_of(e), "turn_done") << text(e);
}

// Stop while the page holds the agent's tool call: the CLI ends the turn at once as interrupted, the
// call leaves the page's list, and the next turn's call, run at once, does not wait behind it.
TEST_F(ChatWindow, StopWhileAToolCallWaitsEndsTheTurnAndClearsTheCall) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-unanswered.scenario", "e2e-codex-chat.scenario"));
  std::string claude, t1;
  bj::value call;
  ASSERT_NO_FATAL_FAILURE(call_left_waiting(claude, t1, call));
  ASSERT_EQ(s->execute("return document.querySelectorAll('#tool-calls li[data-state=\"waiting\"]').length;"),
            bj::value(1));

  ASSERT_TRUE(page->click(page->card(claude) + " button.interrupt"));
  // Far below the tool call's own 30-second bound.
  ASSERT_TRUE(page->wait_turn_done(t1, 10)) << text(page->events(claude));
  ASSERT_FALSE(page->wait_for("return window.__korvelSeen.some(p => p.turnId === " + js_string(t1) +
                              " && p.event.type === 'turn_error');")
                   .is_null());
  auto events = of_turn(page->events(claude), t1);
  auto done = data_of(events, "turn_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (bj::object{{"error", "interrupted"}})) << text(events);
  for (const auto& e : events)
    if (kind_of(e) == "turn_error") {
      EXPECT_EQ(e.at("event").at("data"), (bj::object{{"code", "interrupted"}}));
    }
  EXPECT_TRUE(page->wait_for("return document.querySelectorAll('#tool-calls li').length === 0;", 10).is_bool())
      << "the stopped turn's call still waits on the page";
  EXPECT_TRUE(page->wait_for("return document.querySelector('" + page->card(claude) + "').dataset.state === 'idle';", 10)
                  .is_bool());

  // The next turn calls the tool again, with auto-run on: it ends promptly, far below the stopped
  // call's own 30-second bound, with the page's answer.
  ASSERT_TRUE(page->click("#tool-auto"));
  const std::string t2 = page->send(claude, "call again");
  ASSERT_TRUE(page->wait_turn_done(t2, 10)) << text(page->events(claude));
  auto second = of_turn(page->events(claude), t2);
  auto second_done = data_of(second, "turn_done");
  ASSERT_EQ(second_done.size(), 1u);
  EXPECT_EQ(second_done[0], (bj::object{{"error", nullptr}})) << text(second);
  auto results = data_of(second, "tool_result");
  ASSERT_EQ(results.size(), 1u) << text(second);
  EXPECT_EQ(results[0].at("is_error"), bj::value(false)) << text(results[0]);
  EXPECT_EQ(s->execute("return document.querySelectorAll('#tool-calls li[data-turn-id=' + JSON.stringify(" +
                       js_string(t1) + ") + ']').length;"),
            bj::value(0))
      << "the page lists a call of the stopped turn";
}

// A reloaded page listens anew: a session opened before the reload goes on, and the new page gets
// each of its events and tool calls exactly once, and answers the calls.
TEST_F(ChatWindow, ReloadedPageGetsEachEventOnce) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-chat.scenario", "e2e-codex-chat.scenario"));
  const std::string claude = page->open_session("claude");
  ASSERT_FALSE(claude.empty());

  s->execute("location.reload();");
  ASSERT_FALSE(page->wait_for("return window.__korvelListening === true && window.__korvelCommands.length === 1;").is_null());
  auto sent = s->invoke("cli_send", "{sessionId: " + js_string(claude) + ", text: 'after', context: ''}");
  ASSERT_EQ(sent.at("ok"), bj::value(true)) << text(sent);
  const std::string turn(sent.at("value").at("turnId").as_string());
  ASSERT_TRUE(page->wait_turn_done(turn)) << text(page->events(claude));
  // The turn closes with its resumable notice; nothing may come twice before it.
  ASSERT_FALSE(page->wait_for("return window.__korvelSeen.some(p => p.event.type === 'resumable');").is_null());
  auto events = page->events(claude);
  expect_well_ordered(events, 1);
  EXPECT_EQ(kinds(events).back(), "resumable") << text(events);
  auto calls = page->tool_calls();
  ASSERT_EQ(calls.size(), 2u) << text(calls);
  EXPECT_NE(calls[0].at("callId"), calls[1].at("callId"));
  for (const auto& a : page->tool_answers()) EXPECT_EQ(a.at("reply").at("ok"), bj::value(true)) << text(a);
  auto results = data_of(events, "tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].at("output"), bj::value(R"({"echo":{"text":"ping"}})"));
}

// A page that never answers: after the host's fixed 30-second bound the agent gets "tool_timeout"
// and a late answer is stale. The bound is fixed, so this test takes over 30 seconds.
TEST_F(ChatWindow, UnansweredToolCallTimesOut) {
  ASSERT_NO_FATAL_FAILURE(start("e2e-claude-unanswered.scenario", "e2e-codex-chat.scenario"));
  std::string claude, t1;
  bj::value call;
  ASSERT_NO_FATAL_FAILURE(call_left_waiting(claude, t1, call));
  ASSERT_TRUE(page->wait_turn_done(t1, 60)) << text(page->events(claude));
  auto results = data_of(of_turn(page->events(claude), t1), "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].at("is_error"), bj::value(true));
  EXPECT_NE(std::string(results[0].at("output").as_string()).find("tool_timeout"), std::string::npos)
      << results[0].at("output");
  auto late = s->invoke("cli_tool_result", "{turnId: " + js_string(t1) + ", callId: " +
                                               js_string(std::string(call.at("callId").as_string())) + ", ok: true, result: 1}");
  EXPECT_EQ(late.at("error"), (bj::object{{"code", "stale_call"}, {"message", "no such pending tool call"}}));
}

}  // namespace
}  // namespace korvel::testing::e2e
