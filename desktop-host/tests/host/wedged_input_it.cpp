// Sessions whose CLI does not take its input: a message far longer than the pipe holds, written to a
// CLI that never reads, reads a byte a second or closes its input. Close, Interrupt and the host's
// shutdown still end the session promptly, kill the CLI and remove the run directory, and another
// session answers all the while.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "launch/message.hpp"
#include "support.hpp"

namespace korvel::host::testing {
namespace {

enum class Ending { Close, Interrupt, Shutdown };

struct WedgeCase {
  const char* name;
  Provider provider;
  const char* script;  // the CLI's start-up steps: it never gets to read a turn
  bool write_fails;    // the CLI closes its input: the delivery fails by itself
  Ending ending;
};

void PrintTo(const WedgeCase& c, std::ostream* os) { *os << c.name; }

// What the page may send: 200,000 characters.
const std::string kLongMessage = [] {
  std::string s;
  for (int i = 0; s.size() < 200000; ++i) s += "line " + std::to_string(i) + " of a long message\n";
  s.resize(200000);
  return s;
}();

// The bound the page relies on for ending a session, whatever its CLI does.
constexpr auto kPromptly = 2s;

Provider other(Provider p) { return p == Provider::Claude ? Provider::Codex : Provider::Claude; }

class WedgeTest : public HostTest {
 protected:
  // The envelopes of other sessions seen while waiting for one session's.
  std::vector<Envelope> stash_;

  // cli_send without waiting: the actor's answer arrives in the future.
  std::future<messages::TurnReply> send_async(const boost::uuids::uuid& id, std::string text) {
    auto sender = host_->sessions().at(id).commands;
    return boost::asio::co_spawn(
        rt_.make_strand(),
        [sender, text = std::move(text)]() mutable -> Awaitable<messages::TurnReply> {
          auto [tx, rx] = runtime::oneshot<messages::TurnReply>();
          SessionCommand c{SessionCommand::Send{std::move(text), {}, std::move(tx)}};
          if (!co_await sender.send(std::move(c))) co_return HostError::of(HostErrorKind::SessionClosed);
          auto answer = co_await rx.receive();
          if (!answer) co_return HostError::of(HostErrorKind::SessionClosed);
          co_return std::move(*answer);
        },
        boost::asio::use_future);
  }

  // The session's envelopes up to and including the first that `last` accepts.
  template <class F>
  std::vector<Envelope> envelopes_of(const boost::uuids::uuid& id, F last) {
    std::vector<Envelope> out;
    while (auto e = next()) {
      if (e->session_id != id) {
        stash_.push_back(std::move(*e));
        continue;
      }
      out.push_back(std::move(*e));
      if (last(out.back())) break;
    }
    return out;
  }

  std::vector<pid_t> pids_of(Provider p) const {
    std::vector<pid_t> out;
    const char* cli = p == Provider::Claude ? "claude" : "codex";
    for (const auto& r : log())
      if (r.cli == cli && r.key == "argv") out.push_back(r.pid);
    return out;
  }

  fs::path run_dir(Provider p, const boost::uuids::uuid& id) const {
    return base_ / (p == Provider::Claude ? "claude" : "codex") / "run" / boost::uuids::to_string(id);
  }

  bool all_gone(const std::vector<pid_t>& pids) const {
    for (pid_t pid : pids)
      if (!process_gone(pid)) return false;
    return true;
  }
};

class WedgedInputTest : public WedgeTest, public ::testing::WithParamInterface<WedgeCase> {};

TEST_P(WedgedInputTest, SessionEndsPromptlyAndOthersAnswerMeanwhile) {
  const WedgeCase& c = GetParam();
  const Provider p = c.provider;
  // Only the wedged session's provider gets the script; the other one plays its default echo turn.
  make_host(config(), p == Provider::Claude ? env(c.script) : env({}, c.script));
  const auto wedged = open_ok(p);
  auto reply = send_async(wedged, kLongMessage);
  if (c.write_fails) {
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    auto r = reply.get();
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, HostErrorKind::Session);
    EXPECT_EQ(r.error().session->kind, session::SessionErrorKind::Io) << r.error().text();
  } else {
    ASSERT_TRUE(eventually([&] { return !pids_of(p).empty(); })) << "the CLI did not start";
  }

  // Another session opens and runs a whole turn while the first one's delivery hangs.
  const auto answering = open_ok(other(p));
  const auto turn = send_ok(answering, "are you there?");
  auto answered = envelopes_of(answering, [](const Envelope& e) { return turn_done(e) != nullptr; });
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.back().turn_id, turn);
  EXPECT_EQ(turn_done(answered.back())->error, std::nullopt);
  if (!c.write_fails) {
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << "the long message was taken after all";
  }

  const std::vector<pid_t> cli = pids_of(p);
  ASSERT_FALSE(cli.empty());
  const fs::path run = run_dir(p, wedged);
  const auto start = std::chrono::steady_clock::now();
  switch (c.ending) {
    case Ending::Close:
      close(wedged);
      break;
    case Ending::Interrupt:
      interrupt(wedged);
      break;
    case Ending::Shutdown:
      block([&]() -> Awaitable<void> { co_await host_->shutdown(kPromptly - 500ms); });
      break;
  }
  if (c.ending == Ending::Interrupt && !c.write_fails) {
    // The delivery is cut: the turn starts and ends at once as interrupted.
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    auto r = reply.get();
    ASSERT_TRUE(r) << r.error().text();
    auto closing = envelopes_of(wedged, [](const Envelope& e) { return kind(e).rfind("turn_error:", 0) == 0; });
    EXPECT_EQ(kinds(closing), (std::vector<std::string>{"turn_done", "turn_error:interrupted"}));
    for (const auto& e : closing) EXPECT_EQ(e.turn_id, *r);
  }
  ASSERT_TRUE(eventually([&] { return all_gone(cli); })) << "the CLI outlived the ending";
  if (c.ending != Ending::Interrupt) {
    ASSERT_TRUE(eventually([&] { return !fs::exists(run); })) << "the run directory outlived the session";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  if (c.ending != Ending::Interrupt && !c.write_fails) {
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    auto r = reply.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HostErrorKind::SessionClosed);
  }
  if (c.ending == Ending::Interrupt) {
    // The session itself is still open; a later close still ends it.
    EXPECT_TRUE(fs::exists(run));
    close(wedged);
    EXPECT_TRUE(eventually([&] { return !fs::exists(run); }));
  }
}

constexpr WedgeCase kCases[] = {
    {"ClaudeNeverReadsClose", Provider::Claude, "pause", false, Ending::Close},
    {"ClaudeNeverReadsInterrupt", Provider::Claude, "pause", false, Ending::Interrupt},
    {"ClaudeNeverReadsShutdown", Provider::Claude, "pause", false, Ending::Shutdown},
    {"ClaudeReadsSlowlyClose", Provider::Claude, "slow-read 1000", false, Ending::Close},
    {"ClaudeReadsSlowlyInterrupt", Provider::Claude, "slow-read 1000", false, Ending::Interrupt},
    {"ClaudeReadsSlowlyShutdown", Provider::Claude, "slow-read 1000", false, Ending::Shutdown},
    {"ClaudeClosesInputClose", Provider::Claude, "close-stdin", true, Ending::Close},
    {"ClaudeClosesInputInterrupt", Provider::Claude, "close-stdin", true, Ending::Interrupt},
    {"ClaudeClosesInputShutdown", Provider::Claude, "close-stdin", true, Ending::Shutdown},
    {"CodexNeverReadsClose", Provider::Codex, "pause", false, Ending::Close},
    {"CodexNeverReadsInterrupt", Provider::Codex, "pause", false, Ending::Interrupt},
    {"CodexNeverReadsShutdown", Provider::Codex, "pause", false, Ending::Shutdown},
    {"CodexReadsSlowlyClose", Provider::Codex, "slow-read 1000", false, Ending::Close},
    {"CodexReadsSlowlyInterrupt", Provider::Codex, "slow-read 1000", false, Ending::Interrupt},
    {"CodexReadsSlowlyShutdown", Provider::Codex, "slow-read 1000", false, Ending::Shutdown},
    {"CodexClosesInputClose", Provider::Codex, "close-stdin", true, Ending::Close},
    {"CodexClosesInputInterrupt", Provider::Codex, "close-stdin", true, Ending::Interrupt},
    {"CodexClosesInputShutdown", Provider::Codex, "close-stdin", true, Ending::Shutdown},
};

INSTANTIATE_TEST_SUITE_P(Cases, WedgedInputTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WedgeCase>& i) { return std::string(i.param.name); });

// A Claude Code turn whose CLI has stopped reading, stopped again and again: the first stop's request
// goes into its input, the later ones ask nothing more and are taken at once, and the turn ends once,
// as interrupted, with the CLI killed when the interrupt bound has passed.
TEST_F(WedgeTest, InterruptsTheCliCannotTakeStillStopTheTurn) {
  // The turn's first step reads nothing more, so no request is ever answered.
  make_host(config(), env("turn\npause\n"));
  const auto id = open_ok(Provider::Claude);
  const auto turn = send_ok(id, "go");
  std::vector<Envelope> seen;
  auto sender = host_->sessions().at(id).commands;
  bool ended = false;
  // Far more requests than the pipe holds (each is about 80 bytes).
  for (int i = 0; i < 5000 && !ended; ++i) {
    auto sent = block([&]() -> Awaitable<std::optional<bool>> {
      SessionCommand c{SessionCommand::Interrupt{}};
      co_return co_await runtime::timeout(sender.send(std::move(c)), 30s);
    });
    ASSERT_TRUE(sent && *sent) << "interrupt " << i << " was not taken";
    while (auto e = envelopes_->try_receive()) {
      if (e->session_id != id) continue;
      seen.push_back(std::move(*e));
      ended |= turn_done(seen.back()) != nullptr;
    }
  }
  if (!ended) {
    for (auto& e : envelopes_of(id, [](const Envelope& e) { return turn_done(e) != nullptr; })) seen.push_back(std::move(e));
    ended = !seen.empty() && turn_done(seen.back()) != nullptr;
  }
  ASSERT_TRUE(ended) << "the turn went on";
  auto is_turn_error = [](const Envelope& e) { return kind(e).rfind("turn_error:", 0) == 0; };
  if (!is_turn_error(seen.back()))
    for (auto& e : envelopes_of(id, is_turn_error)) seen.push_back(std::move(e));
  auto done = std::find_if(seen.begin(), seen.end(), [](const Envelope& e) { return turn_done(e) != nullptr; });
  ASSERT_NE(done, seen.end());
  EXPECT_EQ(turn_done(*done)->error, std::optional<std::string>("interrupted"));
  EXPECT_EQ(kinds(seen), (std::vector<std::string>{"turn_done", "turn_error:interrupted"}));
  for (const auto& e : seen) EXPECT_EQ(e.turn_id, turn);
  EXPECT_TRUE(eventually([&] { return all_gone(pids_of(Provider::Claude)); }));
}

// A Claude Code that took its message into a one-page input pipe and reads nothing more: the pipe
// lacks the room for one interrupt request, which therefore runs out of time and stops the turn.
TEST_F(WedgeTest, InterruptRequestThatCannotBeWrittenStopsTheTurnInTime) {
  constexpr std::size_t kPipe = 4096;
  // The init report, printed once the pipe is small, tells the test that it is.
  make_host(config(), env("pipe-size " + std::to_string(kPipe) + "\ninit\npause\n"));
  const auto id = open_ok(Provider::Claude);
  // The input line (with its line feed) leaves 40 bytes free: fewer than a request needs.
  const std::size_t overhead = session::ClaudeDriver::user_line(launch::message::turn_message(false, true, "", "", "")).size() + 1;
  const auto turn = send_ok(id, std::string(kPipe - 40 - overhead, 'a'));
  envelopes_of(id, [](const Envelope& e) { return kind(e) == "init"; });
  const auto start = std::chrono::steady_clock::now();
  interrupt(id);
  auto closing = envelopes_of(id, [](const Envelope& e) { return kind(e).rfind("turn_error:", 0) == 0; });
  EXPECT_EQ(kinds(closing), (std::vector<std::string>{"turn_done", "resumable", "turn_error:interrupted"}));
  for (const auto& e : closing) EXPECT_EQ(e.turn_id, turn);
  EXPECT_TRUE(eventually([&] { return all_gone(pids_of(Provider::Claude)); }));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kInterruptWriteLimit) << "the request was taken after all";
  EXPECT_LT(took, kPromptly);
}

}  // namespace
}  // namespace korvel::host::testing
