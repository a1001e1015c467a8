// The group guard: when its input ends it kills every group it still watches, a group whose leader
// has gone while the rest lives on too, and leaves alone a group it was told to forget and a
// process that only has a watched number with another start time.
#include "runtime/group_guard.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "groups.hpp"

using namespace korvel::runtime;
using korvel::runtime::testing::running;
using korvel::runtime::testing::start_group;

namespace {

TEST(GroupGuard, KillsTheGroupsItWatchesWhenItsInputEnds) {
  Runtime rt{RuntimeOptions{.workers = 1, .blocking_threads = 1}};
  auto watched = start_group(rt, "grandchild");
  auto forgotten = start_group(rt, "grandchild");
  auto stranger = start_group(rt, "grandchild");
  auto leaderless = start_group(rt, "orphan");
  // The leader of the last one has exited and been reaped; its grandchild is still in the group.
  auto exited = korvel::testing::run_on(rt, leaderless.leader.wait());
  ASSERT_TRUE(exited && exited->success());
  ASSERT_TRUE(running(leaderless.grandchild));

  detail::Started guard;
  {
    detail::GroupGuard g;
    guard = g.start();
    ASSERT_EQ(guard.error, 0);
    g.watch(watched.leader.pid(), watched.start_time);
    g.watch(forgotten.leader.pid(), forgotten.start_time);
    g.forget(forgotten.leader.pid());
    g.watch(stranger.leader.pid(), stranger.start_time - 1);
    g.watch(leaderless.leader.pid(), leaderless.start_time);
  }
  siginfo_t info{};
  ASSERT_EQ(::waitid(static_cast<idtype_t>(3), static_cast<id_t>(guard.pidfd), &info, WEXITED), 0);  // P_PIDFD
  ::close(guard.pidfd);
  EXPECT_EQ(info.si_code, CLD_EXITED);

  auto killed = korvel::testing::run_on(rt, watched.leader.wait());
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, std::optional<int>(SIGKILL));
  EXPECT_TRUE(korvel::testing::dead_eventually(watched.grandchild));
  EXPECT_TRUE(korvel::testing::dead_eventually(leaderless.grandchild));
  for (pid_t p : {forgotten.leader.pid(), forgotten.grandchild, stranger.leader.pid(), stranger.grandchild})
    EXPECT_TRUE(running(p)) << p;
}

}  // namespace
