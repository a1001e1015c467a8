// The tool-call relay against the page's answers: completion, stale answers, abandoned waits,
// replaced entries and emits that fail.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/json.hpp>
#include <boost/uuid/string_generator.hpp>

#include "cli/webview_relay.hpp"
#include "common/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "testing/run.hpp"

namespace korvel::cli {
namespace {

using namespace std::chrono_literals;

const auto kSession = boost::uuids::string_generator()("6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
const auto kTurn = boost::uuids::string_generator()("0f1e2d3c-4b5a-4968-8776-655443322110");
const std::string kCall = "c-0123456789abcdef0123456789abcdef";
const std::string kStale = R"({"code":"stale_call","message":"no such pending tool call"})";

relay::ToolCall call(std::string id = kCall) {
  return {kSession, kTurn, std::move(id), "read_state", R"({"a":[true,null],"z":1})"};
}

// The page side: records every emitted event and lets the test wait for the n-th one.
struct Page {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  bool accept = true;

  WebviewRelay::Emit emit() {
    return [this](std::string_view name, std::string payload) {
      EXPECT_EQ(name, kToolCallEvent);
      std::lock_guard lock(m);
      payloads.push_back(std::move(payload));
      cv.notify_all();
      return accept;
    };
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return payloads.size() >= n; }));
  }
};

struct RelayTest : ::testing::Test {
  runtime::Runtime rt;
  std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
  Page page;
  WebviewRelay relay{page.emit(), pending};

  korvel::testing::Started<relay::ToolResult> start(relay::ToolCall c) { return korvel::testing::start_on(rt, relay.relay(std::move(c))); }
  shell::Outcome answer(bool ok, const char* result, std::string id = kCall) {
    return answer_tool_call(*pending, kTurn, std::move(id), ok, boost::json::parse(result));
  }
};

TEST_F(RelayTest, AnswerCompletesTheCallAndASecondAnswerIsStale) {
  auto f = start(call());
  page.wait_for(1);
  EXPECT_EQ(page.payloads[0],
            R"({"arguments":{"a":[true,null],"z":1},"callId":"c-0123456789abcdef0123456789abcdef","name":"read_state",)"
            R"("sessionId":"6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","turnId":"0f1e2d3c-4b5a-4968-8776-655443322110"})");
  auto first = answer(true, R"({"title":"x"})");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.json, "{}");
  auto result = f.get();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(json::to_text(result.result), R"({"title":"x"})");

  auto second = answer(true, "1");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.json, kStale);
  EXPECT_EQ(pending->size(), 0u);
}

TEST_F(RelayTest, AnswerGivenWhileTheEventIsEmittedFindsTheEntry) {
  // The page answers from inside the emit: the entry must already be stored.
  std::shared_ptr<PendingCalls> p = pending;
  WebviewRelay eager(
      [p](std::string_view, std::string) {
        EXPECT_TRUE(answer_tool_call(*p, kTurn, kCall, false, boost::json::value(nullptr)).ok);
        return true;
      },
      pending);
  auto result = korvel::testing::run_on(rt, eager.relay(call()));
  EXPECT_FALSE(result.ok);  // the page's own "ok" false reaches the agent as is
  EXPECT_TRUE(result.result.is_null());
}

TEST_F(RelayTest, AbandonedWaitRemovesTheEntryAndALaterAnswerIsStale) {
  // The proxy's bound passing, in small: the relay's wait is cancelled and its frame destroyed.
  auto bounded = runtime::timeout(relay.relay(call()), 20ms);
  EXPECT_FALSE(korvel::testing::run_on(rt, std::move(bounded)).has_value());
  EXPECT_EQ(pending->size(), 0u);
  EXPECT_EQ(answer(true, "{}").json, kStale);
}

TEST_F(RelayTest, FailedEmitIsMcpUnavailableAndLeavesNoEntry) {
  page.accept = false;
  auto f = start(call());
  auto result = f.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(json::to_text(result.result), R"({"error":{"code":"mcp_unavailable"}})");
  EXPECT_EQ(pending->size(), 0u);
}

TEST_F(RelayTest, ReplacedEntryEndsTheFirstCallWhoseGuardThenClearsTheKey) {
  // Both calls share one key: the replaced sender ends the first call, and its guard removes the
  // entry under that key whatever it holds, so the second call ends unanswered too.
  auto first = start(call());
  page.wait_for(1);
  auto second = start(call());
  page.wait_for(2);
  EXPECT_EQ(json::to_text(first.get().result), R"({"error":{"code":"mcp_unavailable"}})");
  EXPECT_EQ(json::to_text(second.get().result), R"({"error":{"code":"mcp_unavailable"}})");
  EXPECT_EQ(pending->size(), 0u);
  EXPECT_EQ(answer(true, "1").json, kStale);
}

TEST_F(RelayTest, KeysCompareTheCallIdExactly) {
  auto f = start(call());
  page.wait_for(1);
  EXPECT_EQ(answer(true, "1", kCall + " ").json, kStale);
  EXPECT_EQ(answer(true, "1", "C-0123456789ABCDEF0123456789ABCDEF").json, kStale);
  EXPECT_TRUE(answer(true, "1").ok);
  EXPECT_TRUE(f.get().ok);
}

}  // namespace
}  // namespace korvel::cli
