/*
 * Exercises OauthFlow's one-shot outcome and OauthState's guarded current flow. A flow takes one
 * delivery. cancel queues "cancelled" only while nothing was delivered, close queues nothing, and
 * both refuse later deliveries. The outcome is read through the channel from take_receiver. An
 * unusable mutex, whether the flags poisoned by a test hook or the state mutex after its holder
 * threw, leaves the flow closed or the state untouched.
 */
#include "oauth/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace korvel::oauth;
using namespace std::chrono_literals;

namespace {

// take_receiver gives null once the receiver is taken. A deadline of now makes receive return at
// once with no value if nothing is queued.
std::optional<OauthOutcome> poll(OauthFlow& flow) {
  auto rx = flow.take_receiver();
  if (!rx) return std::nullopt;
  OauthOutcome out;
  if (rx->channel().receive(std::chrono::steady_clock::now(), out) != OutcomeChannel::Recv::value) return std::nullopt;
  return out;
}

}  // namespace

TEST(OauthFlow, FirstDeliveryWinsAndIsWaiting) {
  OauthFlow flow("s", "st", 1);
  EXPECT_TRUE(flow.deliver(OauthCallback{"tok", "st"}));
  EXPECT_FALSE(flow.deliver(std::string("access_denied")));
  flow.cancel();  // after delivery: nothing
  EXPECT_TRUE(flow.is_closed());
  auto got = poll(flow);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<OauthCallback>(*got).id_token, "tok");
}

TEST(OauthFlow, DeliverAfterCloseOrCancelFails) {
  OauthFlow closed("a", "s", 1), cancelled("b", "s", 1);
  closed.close();
  cancelled.cancel();
  EXPECT_FALSE(closed.deliver(std::string("x")));
  EXPECT_FALSE(cancelled.deliver(std::string("x")));
  EXPECT_FALSE(poll(closed));  // close sends nothing
  auto got = poll(cancelled);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<std::string>(*got), "cancelled");
}

TEST(OauthFlow, CancelWithReceiverGoneStillCloses) {
  OauthFlow flow("s", "st", 1);
  // The receiver is taken and dropped, so cancel has nowhere to send and a second take_receiver
  // returns null.
  flow.take_receiver().reset();
  flow.cancel();
  EXPECT_TRUE(flow.is_closed());
  EXPECT_FALSE(flow.take_receiver());
}

TEST(OauthFlow, UnusableFlagsMutex) {
  OauthFlow flow("s", "st", 1);
  flow.poison_flags_for_test();
  EXPECT_TRUE(flow.is_closed());
  EXPECT_FALSE(flow.deliver(std::string("x")));
  flow.cancel();
  flow.close();
  EXPECT_FALSE(poll(flow));
}

// Eight threads spin on go so they start together; odd ones cancel and even ones deliver. Exactly
// one outcome is queued, and delivered is 1 only if that outcome is a callback, 0 if a cancel won.
TEST(OauthFlow, DeliveryRacingCancellationHasOneWinner) {
  for (int round = 0; round < 200; ++round) {
    OauthFlow flow("s", "st", 1);
    std::atomic<int> delivered{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        while (!go) {
        }
        if (t % 2)
          flow.cancel();
        else if (flow.deliver(OauthCallback{"tok" + std::to_string(t), "st"}))
          ++delivered;
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    auto rx = flow.take_receiver();
    OauthOutcome first, second;
    ASSERT_EQ(rx->channel().receive(std::chrono::steady_clock::now(), first), OutcomeChannel::Recv::value);
    EXPECT_EQ(rx->channel().receive(std::chrono::steady_clock::now(), second), OutcomeChannel::Recv::timed_out);
    EXPECT_EQ(delivered.load(), std::holds_alternative<OauthCallback>(first) ? 1 : 0);
  }
}

TEST(OauthState, ClearFlowOnlyForItsOwnIdentifier) {
  OauthState state;
  state.current = std::make_shared<OauthFlow>("one", "s", 1);
  state.clear_flow("two");
  ASSERT_TRUE(state.current);
  state.clear_flow("one");
  EXPECT_FALSE(state.current);
}

TEST(OauthState, HolderThatFailedMakesTheMutexUnusable) {
  OauthState state;
  state.current = std::make_shared<OauthFlow>("one", "s", 1);
  try {
    // The guard is destroyed by the throw, and afterwards lock returns an empty guard, so
    // clear_flow leaves current as it was.
    auto g = state.mutex.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.mutex.lock());
  state.clear_flow("one");  // nothing happens
  EXPECT_TRUE(state.current);
}
