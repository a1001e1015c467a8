// The session commands against a real CliHost whose sessions run the fake Claude Code CLI.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "testing/fake_log.hpp"
#include "testing/processes.hpp"
#include "testing/run.hpp"
#include "cli/session_commands.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "shell/ipc.hpp"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using provider::Provider;

// The path of the fake Claude Code fixture in the build tree. Tests hand it to sessions as the
// probed CLI path, so every session started here runs the fixture.
std::string fake_claude() { return std::string(KORVEL_BINARY_DIR) + "/cli-bridge/tests/fixtures/fixture_fake_claude"; }

// A tool relay that answers every call at once with a null value and false. Nothing in this file
// checks tool results.
class NoRelay : public relay::ToolRelay {
 public:
  boost::asio::awaitable<relay::ToolResult> relay(relay::ToolCall) override {
    co_return relay::ToolResult(bj::value(nullptr), false);
  }
};

// Builds a report whose state is Ready. An empty path stands for a CLI that is ready but has no
// binary, which open_session refuses with cli_not_installed, as the test at 154 shows.
readiness::ProviderReport ready_report(std::optional<fs::path> path) {
  readiness::ProviderReport r;
  r.state = readiness::ProviderState::Ready;
  r.path = std::move(path);
  return r;
}

// Each test gets a fresh temporary directory, a CliHost whose CLI, run and history roots all lie
// under it, and a CliState that wraps that host. TearDown signs out and shuts the host down before
// it deletes the directory.
class SessionCommandsTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::RuntimeOptions{3, 2}};
  fs::path dir_;
  std::shared_ptr<CliState> state_;
  std::optional<Provider> probed_;

  // The session commands are coroutines, so the tests drive each one through run_on on this
  // fixture's runtime.
  template <class A>
  auto run(A&& aw) {
    return korvel::testing::run_on(rt_, std::forward<A>(aw));
  }

  // mkdtemp rewrites the trailing XXXXXX inside the buffer itself, so pattern names the new
  // directory afterwards. dir_ must be set before CliHost::create runs, because the extra_env
  // overrides below build their log paths from dir_.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-cmds-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    host::CliHostConfig config{dir_ / "cli", fs::path(std::string(KORVEL_BINARY_DIR) + "/mcp-shim/korvel-mcp"),
                               history::HistoryRoots{dir_ / "claude-home", dir_ / "codex-home"}, 600s};
    // extra_env is virtual and is called here, not in the constructor, so the overrides in derived
    // fixtures take effect. The envelope receiver is kept so that WedgedClaudeTest can wait for
    // turn-done envelopes.
    auto [h, envelopes] = host::CliHost::create(std::move(config), std::make_shared<NoRelay>(), extra_env(), rt_.executor());
    envelopes_.emplace(std::move(envelopes));
    state_ = std::make_shared<CliState>(std::make_shared<PendingCalls>(), std::move(h), std::make_shared<LoginRegistry>());
  }
  // Sign-out forgets every session, as the sign-out test shows; the host's shutdown then ends the
  // rest. remove_all takes an error_code, so a failed cleanup does not throw.
  void TearDown() override {
    run(sign_out(*state_));
    // As the program's exit does: sessions a test left open end with their actors.
    run(shutdown_host(*state_));
    state_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  virtual runtime::EnvList extra_env() const { return {}; }

  // Ignores the real CLIs: the probe records which provider it was asked about in probed_ and
  // returns the given report unchanged. It captures this, so the fixture must outlive every
  // command that uses it.
  ProbeFn probe_with(readiness::ProviderReport report) {
    return [this, report](Provider p) -> runtime::Awaitable<readiness::ProviderReport> {
      probed_ = p;
      co_return report;
    };
  }

  // By default this is a Claude session with one tool, read_page. Mode and instructions stay
  // empty.
  SessionOpen open_args(const char* provider = "claude", bj::array tools = {bj::object{{"name", "read_page"}}}) {
    SessionOpen s;
    s.provider = provider;
    s.tools = std::move(tools);
    return s;
  }

  // Opens a Claude session that reports Ready at the fake CLI and reads the new session's id from
  // the JSON body's sessionId field.
  boost::uuids::uuid open_claude() {
    auto r = run(open_session(*state_, open_args(), probe_with(ready_report(fs::path(fake_claude())))));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    auto id = shell::parse_uuid(bj::parse(r.value()).at("sessionId").as_string());
    EXPECT_TRUE(id.has_value());
    return *id;
  }

  std::optional<messages::EnvelopeReceiver> envelopes_;
};

// An ASSERT inside a helper returns only from the helper. r.value() is streamed only when the
// assertion fails, which is when r holds a value.
void expect_error(const BodyResult& r, const char* code, const std::string& message) {
  ASSERT_FALSE(r.has_value()) << r.value();
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
}

// The object form tolerates unknown fields such as "z" and null optionals. The array form must
// hold exactly six elements. Refusals are matched by substring of the parse reason.
TEST(SessionOpenArgument, ObjectAndArrayFormsAndTheirRefusals) {
  struct Case {
    const char* json;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"provider":"claude","mode":"","instructions":"","tools":[{"name":"a"}]})", nullptr},
      {R"({"provider":"claude","mode":"x","instructions":"i","tools":[],"model":null,"resumeId":null,"z":1})", nullptr},
      {R"(["codex","m","i",[],null,null])", nullptr},
      {R"({"provider":"claude","instructions":"","tools":[]})", "missing field `mode`"},
      {R"({"tools":[]})", "missing field `provider`"},
      {R"(["codex","m","i",[],null])", "invalid length 5, expected struct SessionOpen with 6 elements"},
      {R"(["codex","m","i",[],null,null,1])", "invalid length 7, expected fewer elements in array"},
      {R"({"provider":"claude","mode":"","instructions":"","tools":{}})", "expected a sequence"},
      {R"({"provider":"claude","mode":"","instructions":"","tools":[],"model":5})", "expected a string"},
      {R"(5)", "expected struct SessionOpen"},
  };
  for (const auto& c : cases) {
    auto r = parse_session_open(bj::parse(c.json));
    if (!c.refusal) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << (r ? "" : r.error().reason);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_NE(r.error().reason.find(c.refusal), std::string::npos) << c.json << ": " << r.error().reason;
    }
  }
  // The array form's positions map in order to provider, mode, instructions, tools, model and
  // resume id.
  auto full = parse_session_open(bj::parse(R"(["claude","m","inst",[{"name":"a"}],"opus","r-1"])"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->instructions, "inst");
  EXPECT_EQ(full->model, "opus");
  EXPECT_EQ(full->resume_id, "r-1");
}

TEST_F(SessionCommandsTest, NotReadyProviderFailsWithItsCodeWithoutTakingTheHost) {
  // The host stays locked for the whole not-ready check. If open_session took the host before it
  // looked at the probe's verdict, this call would stall instead of failing.
  auto held = state_->host.try_lock();  // a command holding the host must not delay the refusal
  ASSERT_TRUE(held.has_value());
  readiness::ProviderReport report;
  report.state = readiness::ProviderState::LoggedOut;
  report.code = "cli_logged_out";
  auto r = run(open_session(*state_, open_args("codex"), probe_with(report)));
  expect_error(r, "cli_logged_out", "Codex is not ready (LoggedOut)");
  // Shows that the probe was asked about the provider parsed from "codex".
  EXPECT_EQ(probed_, Provider::Codex);
  held->unlock();
  // With the host now free, a Ready report without a path is still refused.
  expect_error(run(open_session(*state_, open_args(), probe_with(ready_report(std::nullopt)))),
               "cli_not_installed", "CLI not found");
  // Provider names are case-sensitive: "Claude" is refused before any session starts.
  expect_error(run(open_session(*state_, open_args("Claude"), probe_with(ready_report(fake_claude())))),
               "invalid_arguments", "unknown provider \"Claude\"");
}

TEST_F(SessionCommandsTest, EmptyToolListIsRefusedAndLeavesNoSession) {
  auto r = run(open_session(*state_, open_args("claude", {}), probe_with(ready_report(fake_claude()))));
  expect_error(r, "invalid_arguments", "the tool list is empty or malformed");
  // The refusal must come before a session is registered, so the host has no sessions afterwards.
  auto host = state_->host.try_lock();
  ASSERT_TRUE(host.has_value());
  EXPECT_TRUE((*host)->sessions().empty());
}

TEST_F(SessionCommandsTest, SendChecksTextBeforeTheLookup) {
  // No session is opened in this test, so every lookup fails. A case that reaches the lookup
  // therefore reports session_closed.
  const boost::uuids::uuid unknown{};
  std::string four_byte;
  // Each appended piece is four bytes, so the text is 800,000 bytes long. It passes at 200,000
  // pieces, which shows the limit is not counted in bytes.
  for (int i = 0; i < 200000; ++i) four_byte += "\xF0\x9F\x98\x80";
  struct Case {
    std::string text, context;
    const char* code;
    std::string message;
  };
  // Whitespace, including the ideographic space, counts as empty. The editor context has its own
  // limit and its own message.
  const Case cases[] = {
      {" \n\t\u3000", "", "empty_message", "message is empty"},
      {four_byte, "", "session_closed", "unknown session"},  // exactly the limit passes
      {four_byte + "a", "", "message_too_long", "message is longer than 200000 characters"},
      {"hi", std::string(200001, 'c'), "message_too_long", "the editor context is longer than 200000 characters"},
  };
  for (const auto& c : cases) expect_error(run(send_message(*state_, unknown, c.text, c.context)), c.code, c.message);
}

// A full lifecycle. Send returns a turn id, and interrupt and close return "{}". After the close
// the session is gone, so a second close, even with the flag set to true, and any later command
// all fail with session_closed.
TEST_F(SessionCommandsTest, TurnInterruptCloseAgainstTheFakeClaude) {
  const auto id = open_claude();
  auto sent = run(send_message(*state_, id, "hello", ""));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  auto turn = bj::parse(sent.value()).at("turnId");
  EXPECT_TRUE(shell::parse_uuid(turn.as_string()).has_value());
  auto interrupted = run(interrupt_turn(*state_, id));
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(interrupted.value(), "{}");
  auto closed = run(close_session(*state_, id, std::nullopt));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed.value(), "{}");
  expect_error(run(close_session(*state_, id, true)), "session_closed", "unknown session");
  expect_error(run(send_message(*state_, id, "again", "")), "session_closed", "unknown session");
  expect_error(run(interrupt_turn(*state_, id)), "session_closed", "unknown session");
}

TEST_F(SessionCommandsTest, SignOutFlagsEveryProxyAndForgetsEverySession) {
  const auto a = open_claude();
  const auto b = open_claude();
  std::vector<std::shared_ptr<relay::TurnProxy>> proxies;
  {
    auto host = state_->host.try_lock();
    ASSERT_TRUE(host.has_value());
    for (auto& [id, handle] : (*host)->sessions()) proxies.push_back(handle.proxy);
  }
  ASSERT_EQ(proxies.size(), 2u);
  auto r = run(sign_out(*state_));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(), "{}");
  for (const auto& p : proxies) EXPECT_TRUE(p->signed_out.load());
  for (const auto& id : {a, b}) expect_error(run(interrupt_turn(*state_, id)), "session_closed", "unknown session");
  // Signing out again with no sessions open still succeeds.
  EXPECT_EQ(run(sign_out(*state_)).value(), "{}");
}

TEST_F(SessionCommandsTest, HistoryDeleteCountsAndRefusesUnknownProviders) {
  // The history roots are fresh temporary directories, so nothing is there to delete.
  auto r = run(delete_history(*state_, "claude"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r.value(), R"({"deleted":0})");
  expect_error(run(delete_history(*state_, "Claude")), "invalid_arguments", "unknown provider \"Claude\"");
}

// A Claude Code whose turn never ends by itself, logging its arguments.
class StallingClaudeTest : public SessionCommandsTest {
 protected:
  // FAKE_CLI_LOG is the file where the fake writes its records. The script makes it take one turn
  // and then stall, so the turn stays in progress.
  runtime::EnvList extra_env() const override {
    return {{"FAKE_CLI_LOG", (dir_ / "fake.log").string()}, {"FAKE_CLAUDE_SCRIPT", "turn\nstall"}};
  }
  // Reads each log line as JSON and keeps the argv values. Records without argv are skipped.
  std::vector<bj::value> logged_argv() const {
    std::vector<bj::value> out;
    std::ifstream in(dir_ / "fake.log");
    for (std::string line; std::getline(in, line);) {
      auto v = bj::parse(line);
      if (auto* a = v.as_object().if_contains("argv")) out.push_back(*a);
    }
    return out;
  }
};

// open_args sets no model, so the CLI's argv should carry --model sonnet.
TEST_F(StallingClaudeTest, SecondSendDuringATurnIsRefusedAndTheDefaultModelIsSonnet) {
  const auto id = open_claude();
  ASSERT_TRUE(run(send_message(*state_, id, "first", "")).has_value());
  expect_error(run(send_message(*state_, id, "second", "ctx")), "turn_in_progress", "a turn is already in progress");
  // The message may sit in the pipe before the fake has logged its arguments; the log has no signal
  // of its own, so poll it with a generous bound.
  std::vector<bj::value> argvs;
  korvel::testing::eventually([&] { return !(argvs = logged_argv()).empty(); });
  ASSERT_EQ(argvs.size(), 1u);
  const auto& argv = argvs[0].as_array();
  bool sonnet = false;
  // The loop stops one element short of the end, so argv[i + 1] always exists.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) sonnet |= argv[i] == "--model" && argv[i + 1] == "sonnet";
  EXPECT_TRUE(sonnet) << bj::serialize(argvs[0]);
  // The interrupt succeeds even though the turn was stalled.
  EXPECT_EQ(run(interrupt_turn(*state_, id)).value(), "{}");
}

// The three ways the wedged session is ended: the close command, the interrupt command, or the
// host's shutdown as done at program exit.
enum class Ending { Close, Interrupt, Exit };

struct WedgeCase {
  const char* name;
  const char* script;  // start-up steps of the wedged session's CLI: it never reads a turn
  bool write_fails;    // the CLI closes its input: the send fails by itself
  Ending ending;
};

// Makes gtest print a case by its name.
void PrintTo(const WedgeCase& c, std::ostream* os) { *os << c.name; }

using korvel::testing::fake_log::process_gone;
// Polls a condition that has no signal of its own (a process's end, a directory's removal).
using korvel::testing::eventually;

// Two Claude Code sessions: the first CLI started answers every turn; every later one does not take
// its input, as the case says.
class WedgedClaudeTest : public SessionCommandsTest, public ::testing::WithParamInterface<WedgeCase> {
 protected:
  runtime::EnvList extra_env() const override {
    // Every fake process reads this one script. The first process answers a turn, and the steps
    // after the second "process" line are the case's own.
    return {{"FAKE_CLI_LOG", log_path().string()},
            {"FAKE_CLAUDE_SCRIPT", "process\nturn\ninit\necho\nresult\nprocess\n" + std::string(GetParam().script) + "\n"}};
  }
  fs::path log_path() const { return dir_ / "fake.log"; }

  // The CLI processes started so far, in start order.
  std::vector<pid_t> started() const {
    // There is one argv record per started process, so the log order gives the start order.
    std::vector<pid_t> out;
    for (const auto& r : korvel::testing::fake_log::read(log_path()))
      if (r.key == "argv") out.push_back(r.pid);
    return out;
  }

  // Waits for the end of the session's running turn (its turn-done envelope).
  runtime::Awaitable<std::optional<std::optional<messages::Envelope>>> next_envelope() {
    // The outer optional is empty on timeout. wait_turn_done needs both layers present, so a
    // timeout or an empty receive fails the test.
    co_return co_await runtime::timeout(envelopes_->receive(), 30s);
  }
  // Skips envelopes that belong to other sessions or are of other kinds until the TurnDone bridge
  // event for id arrives.
  void wait_turn_done(const boost::uuids::uuid& id) {
    for (;;) {
      auto e = run(next_envelope());
      ASSERT_TRUE(e && *e) << "no turn-done envelope";
      const auto* bridge = std::get_if<messages::HostEvent::Bridge>(&(*e)->event.value);
      if ((*e)->session_id == id && bridge && std::holds_alternative<event::TurnDone>(bridge->event)) return;
    }
  }

  // A command that runs on while the test goes on.
  template <class A>
  korvel::testing::Started<BodyResult> launch(A&& aw) {
    // Starts the command without waiting for it. The returned Started can be polled with
    // finished() or joined with get().
    return korvel::testing::start_on(rt_, std::forward<A>(aw));
  }
};

// What the page may send: 200,000 characters.
const std::string kLongMessage(200000, 'm');

// The answering session finishes a turn first, so the first CLI in the log is its own. The long
// message is exactly at the page limit.
TEST_P(WedgedClaudeTest, OtherSessionsAnswerAndTheEndingIsPrompt) {
  const WedgeCase& c = GetParam();
  const auto answering = open_claude();
  ASSERT_TRUE(run(send_message(*state_, answering, "first", "")).has_value());
  wait_turn_done(answering);
  const auto wedged = open_claude();
  auto pending = launch(send_message(*state_, wedged, kLongMessage, ""));
  if (c.write_fails) {
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "cli_crashed");
    // rfind with position 0 checks only the prefix of the message.
    EXPECT_EQ(r.error().message.rfind("CLI I/O failed: ", 0), 0u) << r.error().message;
  } else {
    ASSERT_TRUE(eventually([&] { return started().size() >= 2; })) << "the wedged session's CLI did not start";
  }
  // The other session's commands do not wait for the wedged one's CLI.
  auto second = run(send_message(*state_, answering, "second", ""));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(run(interrupt_turn(*state_, answering)).value(), "{}");
  if (!c.write_fails) {
    EXPECT_FALSE(pending.finished()) << "the long message was taken";
  }

  std::vector<pid_t> cli = started();
  // Every pid left after the first one belongs to the wedged session.
  cli.erase(cli.begin());  // the answering session's
  ASSERT_FALSE(cli.empty());
  // The wedged session's run directory, which the checks below expect to be removed.
  const fs::path run_dir = dir_ / "cli" / "claude" / "run" / boost::uuids::to_string(wedged);
  // The ending and all of its cleanup must finish within two seconds, as checked at the end of the
  // test.
  const auto start = std::chrono::steady_clock::now();
  switch (c.ending) {
    case Ending::Close:
      EXPECT_EQ(run(close_session(*state_, wedged, std::nullopt)).value(), "{}");
      break;
    case Ending::Interrupt:
      EXPECT_EQ(run(interrupt_turn(*state_, wedged)).value(), "{}");
      break;
    case Ending::Exit:
      run(shutdown_host(*state_));
      break;
  }
  if (!c.write_fails) {
    auto r = pending.get();
    // An interrupt makes the pending send succeed. A close or shutdown fails it with "the session
    // is closed", which differs from the lookup's "unknown session".
    if (c.ending == Ending::Interrupt) {
      // The cut delivery is an interrupted turn: the page has its turn and sees it end.
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      expect_error(r, "session_closed", "the session is closed");
    }
  }
  // Every CLI the wedged session started must exit.
  EXPECT_TRUE(eventually([&] {
    for (pid_t pid : cli)
      if (!process_gone(pid)) return false;
    return true;
  })) << "the CLI outlived the ending";
  // An interrupt leaves the session open, so its run directory is kept.
  if (c.ending != Ending::Interrupt) {
    EXPECT_TRUE(eventually([&] { return !fs::exists(run_dir); })) << "the run directory outlived the session";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The nine cases cover three CLI behaviours (never reading, reading slowly, closing input) under
// each of the three endings.
const WedgeCase kWedgeCases[] = {
    {"NeverReadsClose", "pause", false, Ending::Close},
    {"NeverReadsInterrupt", "pause", false, Ending::Interrupt},
    {"NeverReadsExit", "pause", false, Ending::Exit},
    {"ReadsSlowlyClose", "slow-read 1000", false, Ending::Close},
    {"ReadsSlowlyInterrupt", "slow-read 1000", false, Ending::Interrupt},
    {"ReadsSlowlyExit", "slow-read 1000", false, Ending::Exit},
    {"ClosesInputClose", "close-stdin", true, Ending::Close},
    {"ClosesInputInterrupt", "close-stdin", true, Ending::Interrupt},
    {"ClosesInputExit", "close-stdin", true, Ending::Exit},
};

// Test names use each case's name instead of its index.
INSTANTIATE_TEST_SUITE_P(Cases, WedgedClaudeTest, ::testing::ValuesIn(kWedgeCases),
                         [](const ::testing::TestParamInfo<WedgeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace korvel::cli
