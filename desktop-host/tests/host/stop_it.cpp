// Stop during a Claude Code turn, through the host: a stop while the agent's tool call waits for the
// page ends the turn at once as interrupted (the CLI ends it itself), and a CLI that ignores the stop
// has its turn ended by the session after the interrupt bound, its process killed, and the next turn
// resumes the conversation in a new process.
#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "support.hpp"

namespace korvel::host::testing {
namespace {

// A relay that records every call and answers none until the test lets them go (the page shows
// Run/Decline and waits).
class UnansweredRelay : public relay::ToolRelay {
 public:
  boost::asio::awaitable<relay::ToolResult> relay(relay::ToolCall) override {
    auto channel = runtime::oneshot<int>();
    {
      std::lock_guard lock(mu_);
      ++calls_;
      auto sender = std::move(channel.first);  // dropped here when released: the receive ends at once
      if (!released_) waiting_.push_back(std::move(sender));
    }
    (void)co_await channel.second.receive();
    co_return relay::ToolResult(boost::json::object{}, true);
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Answers every waiting call, and every later one at once: a late answer, as a page may give.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (auto& tx : waiting_) (void)tx.send(0);
    waiting_.clear();
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  bool released_ = false;
  std::vector<runtime::OneshotSender<int>> waiting_;
};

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

TEST_F(StopTest, StopWhileAToolCallWaitsForThePageEndsTheTurnAtOnce) {
  ASSERT_TRUE(fs::exists(shim_path())) << "build the korvel-mcp target first";
  // The second turn lists no tools through the sidecar: that one serves its requests one at a time,
  // and the stopped call holds it until the call's own bound.
  make_unanswered_host("turn\ninit tools=@mcp\nmcp-call echo {\"text\":\"ping\"}\nresult\n"
                       "turn\ninit\necho\nresult\n");
  auto id = open_ok(Provider::Claude);
  send_ok(id, "call the tool");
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

  // The same process takes the next turn.
  send_ok(id, "again");
  auto second = until_turn_done();
  EXPECT_EQ(turn_done(second.back())->error, std::nullopt);
  EXPECT_EQ(starts().size(), 1u);

  // The closing envelopes carry no turn error but the stop's.
  unanswered_->release();
  std::vector<std::string> errors;
  for (const auto& e : join(join(std::move(rest), std::move(second)), finish()))
    if (kind(e).rfind("turn_error:", 0) == 0) errors.push_back(kind(e));
  EXPECT_EQ(errors, std::vector<std::string>{"turn_error:interrupted"});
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
