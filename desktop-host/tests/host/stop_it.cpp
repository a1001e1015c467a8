// Stop during a Claude Code turn, through the host: a stop while the agent's tool call waits for the
// page ends the turn at once as interrupted (the CLI ends it itself) and ends the call with it, and a
// CLI that ignores the stop has its turn ended by the session after the interrupt bound, its process
// killed, and the next turn resumes the conversation in a new process.
#include <map>

#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "support.hpp"

namespace korvel::host::testing {
namespace {

// A relay that records every call and, until the test tells it to answer, answers none (the page
// shows Run/Decline and waits). As the page's relay does, it ends a turn's waiting calls when told
// that the turn has ended: their outcome is then "mcp_unavailable".
class UnansweredRelay : public relay::ToolRelay {
 public:
  boost::asio::awaitable<relay::ToolResult> relay(relay::ToolCall call) override {
    auto channel = runtime::oneshot<int>();
    {
      std::lock_guard lock(mu_);
      ++calls_;
      if (answering_) (void)channel.first.send(0);
      else waiting_.emplace(call.turn_id, std::move(channel.first));
    }
    if (!co_await channel.second.receive()) co_return relay::ToolResult::error("mcp_unavailable");
    co_return relay::ToolResult(boost::json::object{}, true);
  }
  void end_turn_calls(const boost::uuids::uuid& turn_id) override {
    std::vector<runtime::OneshotSender<int>> ended;  // dropped after the unlock: their calls end unanswered
    std::lock_guard lock(mu_);
    ended_turns_.push_back(turn_id);
    for (auto [it, last] = waiting_.equal_range(turn_id); it != last;) {
      ended.push_back(std::move(it->second));
      it = waiting_.erase(it);
    }
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }
  std::vector<boost::uuids::uuid> ended_turns() {
    std::lock_guard lock(mu_);
    return ended_turns_;
  }
  // From now on every call is answered at once.
  void answer_from_now() {
    std::lock_guard lock(mu_);
    answering_ = true;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  bool answering_ = false;
  std::multimap<boost::uuids::uuid, runtime::OneshotSender<int>> waiting_;
  std::vector<boost::uuids::uuid> ended_turns_;
};

// What a loaded machine may add to a bound before the turn's end is seen.
constexpr auto kSlack = 5s;

class StopTest : public HostTest {
 protected:
  std::shared_ptr<UnansweredRelay> unanswered_ = std::make_shared<UnansweredRelay>();

  void make_unanswered_host(const std::string& claude_script) {
    auto [host, rx] = CliHost::create(config(), unanswered_, env(claude_script), rt_.executor());
    host_.emplace(std::move(host));
    envelopes_.emplace(std::move(rx));
  }

  // Envelopes up to and including the first one of `name`.
  std::vector<Envelope> until_kind(const std::string& name) {
    std::vector<Envelope> out;
    while (auto e = next()) {
      out.push_back(std::move(*e));
      if (kind(out.back()) == name || turn_done(out.back())) break;
    }
    return out;
  }
};

TEST_F(StopTest, StopWhileAToolCallWaitsForThePageEndsTheTurnAndItsCall) {
  ASSERT_TRUE(fs::exists(shim_path())) << "build the korvel-mcp target first";
  make_unanswered_host("turn\ninit tools=@mcp\nmcp-call echo {\"text\":\"ping\"}\nresult\n"
                       "turn\ninit tools=@mcp\nmcp-call echo {\"text\":\"pong\"}\nresult\n");
  auto id = open_ok(Provider::Claude);
  const auto stopped = send_ok(id, "call the tool");
  auto events = until_kind("tool_use");
  ASSERT_EQ(kind(events.back()), "tool_use");
  ASSERT_TRUE(eventually([&] { return unanswered_->calls() == 1; })) << "the call never reached the relay";

  const auto asked = std::chrono::steady_clock::now();
  interrupt(id);
  auto rest = until_turn_done();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(turn_done(rest.back())->error, std::optional<std::string>("interrupted"));
  // Ended by the CLI itself (about 10 ms on an idle machine), not by the interrupt bound, which
  // would also have killed the process that takes the next turn below.
  EXPECT_LT(took, session::kInterruptBound);
  // The CLI reported the stopped call as failed, then the turn's end.
  EXPECT_EQ(kinds(rest), (std::vector<std::string>{"tool_result", "usage", "turn_done"}));
  // The turn's end ended its call: nothing waits for an answer that the page will never give.
  EXPECT_TRUE(eventually([&] { return unanswered_->waiting() == 0; }, 10s)) << "the stopped call still waits";
  EXPECT_EQ(unanswered_->ended_turns(), std::vector<boost::uuids::uuid>{stopped});

  // The same process takes the next turn, and its call runs at once: the stopped one holds nothing.
  unanswered_->answer_from_now();
  const auto sent = std::chrono::steady_clock::now();
  send_ok(id, "again");
  auto second = until_turn_done();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s) << "the next call waited behind the stopped one";
  EXPECT_EQ(turn_done(second.back())->error, std::nullopt);
  EXPECT_EQ(unanswered_->calls(), 2);
  EXPECT_EQ(starts().size(), 1u);

  // The closing envelopes carry no turn error but the stop's.
  std::vector<std::string> errors;
  for (const auto& e : join(join(std::move(rest), std::move(second)), finish()))
    if (kind(e).rfind("turn_error:", 0) == 0) errors.push_back(kind(e));
  EXPECT_EQ(errors, std::vector<std::string>{"turn_error:interrupted"});
}

// A session closed while the page holds a call: the close ends the call at once, and nothing of it
// is left (under ASan, no connection or proxy state leaks).
TEST_F(StopTest, CloseWhileAToolCallWaitsEndsTheCall) {
  ASSERT_TRUE(fs::exists(shim_path())) << "build the korvel-mcp target first";
  make_unanswered_host("turn\ninit tools=@mcp\nmcp-call echo {\"text\":\"ping\"}\nresult\n");
  auto id = open_ok(Provider::Claude);
  const auto turn = send_ok(id, "call the tool");
  ASSERT_TRUE(eventually([&] { return unanswered_->calls() == 1; })) << "the call never reached the relay";
  close(id);
  finish();
  EXPECT_EQ(unanswered_->waiting(), 0u);
  EXPECT_EQ(unanswered_->ended_turns(), std::vector<boost::uuids::uuid>{turn});
}

TEST_F(StopTest, StopIgnoredByTheCliEndsTheTurnAfterTheBound) {
  make_host(config(), env("process\nturn\nignore-interrupts\ninit\ndelta working\nhang\nprocess\nturn\ninit\necho\nresult\n"));
  auto id = open_ok(Provider::Claude);
  send_ok(id, "one");
  auto events = until_kind("text");
  ASSERT_EQ(kind(events.back()), "text");
  const pid_t first = *fake_pids().begin();

  const auto asked = std::chrono::steady_clock::now();
  interrupt(id);
  interrupt(id);  // a second stop starts no second bound
  auto rest = until_turn_done();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(turn_done(rest.back())->error, std::optional<std::string>("interrupted"));
  EXPECT_GE(took, session::kInterruptBound);
  EXPECT_LT(took, session::kInterruptBound + kSlack);
  EXPECT_TRUE(eventually([&] { return process_gone(first); })) << "the CLI that ignored the stop lives on";
  std::size_t requests = 0;
  for (const auto& line : logged("input")) requests += line.find("control_request") != std::string::npos;
  EXPECT_EQ(requests, 1u);

  send_ok(id, "two");
  auto second = until_turn_done();
  EXPECT_EQ(turn_done(second.back())->error, std::nullopt);
  auto args = starts();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_NE(std::find(args[1].begin(), args[1].end(), "--resume"), args[1].end());
}

}  // namespace
}  // namespace korvel::host::testing
