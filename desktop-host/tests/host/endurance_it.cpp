// Endurance: 1,000 sessions opened with the fake CLIs, each given a turn that completes, a turn that
// is interrupted, a turn cut short by closing, or no turn at all. Afterwards no process, directory,
// secret file or descriptor is left, and the heap in use is back at its level before.
#include <malloc.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace korvel::host::testing {
namespace {

constexpr int kSessions = 1000;
constexpr int kBatch = 50;

class EnduranceTest : public HostTest {
 protected:
  // One batch on a host of its own; returns when every actor of the batch has finished.
  void batch(int first, int count) {
    make_host(config(), env("turn\ninit\ntext working\nsleep 100\nresult\n",
                            "turn\nthread\nstarted\nmessage working\nsleep 100\ncompleted\n"));
    std::vector<boost::uuids::uuid> ids;
    std::set<boost::uuids::uuid> awaited;  // sessions whose turn must end with a turn-done envelope
    for (int i = first; i < first + count; ++i) ids.push_back(open_ok(i % 2 ? Provider::Codex : Provider::Claude));
    for (int k = 0; k < count; ++k) {
      const int plan = (first + k) / 2 % 4;
      if (plan == 3) continue;  // idle until closed
      send_ok(ids[k], "turn of session " + std::to_string(first + k));
      if (plan == 1) interrupt(ids[k]);
      if (plan == 2) close(ids[k]);
      if (plan < 2) awaited.insert(ids[k]);
    }
    while (!awaited.empty()) {
      auto e = next();
      ASSERT_TRUE(e);
      if (turn_done(*e)) awaited.erase(e->session_id);
    }
    finish();
  }
};

TEST_F(EnduranceTest, ThousandSessionsLeaveNothingBehind) {
  batch(0, 20);  // warm-up: thread caches, the first spawns
  const std::size_t fds = open_descriptors();
  const std::size_t heap = mallinfo2().uordblks;
  for (int first = 0; first < kSessions; first += kBatch) {
    batch(first, kBatch);
    if (HasFatalFailure()) return;
  }
  expect_nothing_left();
  // The baseline can still hold a descriptor the warm-up batch was closing; none may be added.
  EXPECT_LE(open_descriptors(), fds);
  const std::size_t after = mallinfo2().uordblks;
#ifndef __SANITIZE_ADDRESS__  // ASan's quarantine keeps freed blocks in use for a while
  EXPECT_LT(after, heap + 512 * 1024) << "heap in use grew from " << heap << " to " << after << " bytes";
#else
  (void)after;
  (void)heap;
#endif
}

}  // namespace
}  // namespace korvel::host::testing
