// The forwarder emits every envelope as "cli://event" in channel order, ends when the channel closes,
// and keeps going past envelopes that no page receives.
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "cli/event_payload.hpp"
#include "cli/forward.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "testing/run.hpp"

namespace korvel::cli {
namespace {

TEST(ForwardEvents, EmitsInChannelOrderAndEndsWithTheChannel) {
  runtime::Runtime rt;
  auto [tx, rx] = runtime::unbounded_channel<messages::Envelope>();
  const auto a = boost::uuids::string_generator()("6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  const auto b = boost::uuids::string_generator()("0f1e2d3c-4b5a-4968-8776-655443322110");
  std::vector<messages::Envelope> sent;
  for (std::uint64_t i = 1; i <= 200; ++i) {
    messages::Envelope e{i % 2 ? a : b, b, i, messages::HostEvent{messages::HostEvent::TurnError{std::to_string(i)}}};
    sent.push_back(e);
    ASSERT_EQ(tx.try_send(std::move(e)), runtime::TrySend::sent);
  }
  { auto gone = std::move(tx); }  // the last sender: the forwarder ends once the channel is drained

  std::vector<std::pair<std::string, std::string>> seen;  // touched only by the forwarder until it ends
  korvel::testing::run_on(rt, forward_events_to(std::move(rx), [&](std::string_view name, std::string payload) {
                 seen.emplace_back(std::string(name), std::move(payload));
               }));
  ASSERT_EQ(seen.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(seen[i].first, "cli://event");
    EXPECT_EQ(seen[i].second, cli_event_payload(sent[i]));
  }
}

}  // namespace
}  // namespace korvel::cli
