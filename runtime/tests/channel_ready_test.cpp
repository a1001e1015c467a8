// Receiver::ready: true exactly when a receive would finish at once, and it takes nothing.
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace korvel::runtime;

namespace {

struct ReadyCase {
  const char* name;
  std::function<void(std::optional<Sender<int>>&, Receiver<int>&)> arrange;
  bool ready;
  std::optional<int> next;  // what a receive then gets (none: nothing queued)
};

TEST(ChannelReadyTest, TellsWhetherAReceiveWouldWaitAndTakesNothing) {
  const ReadyCase cases[] = {
      {"empty and open", [](auto&, auto&) {}, false, std::nullopt},
      {"one queued", [](auto& tx, auto&) { (void)tx->try_send(7); }, true, 7},
      {"queued, then every sender gone", [](auto& tx, auto&) { (void)tx->try_send(8); tx.reset(); }, true, 8},
      {"every sender gone", [](auto& tx, auto&) { tx.reset(); }, true, std::nullopt},
      {"receiver closed", [](auto& tx, auto& rx) { (void)tx->try_send(9); rx.close(); }, true, std::nullopt},
      {"the only value taken", [](auto& tx, auto& rx) { (void)tx->try_send(1); (void)rx.try_receive(); }, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, rx] = channel<int>(4);
    std::optional<Sender<int>> tx(std::move(sender));
    c.arrange(tx, rx);
    EXPECT_EQ(rx.ready(), c.ready);
    EXPECT_EQ(rx.ready(), c.ready);  // asking again changes nothing
    EXPECT_EQ(rx.try_receive(), c.next);
  }
}

}  // namespace
