// Children die with the process that started them, and not before: when that process is killed,
// its children die, and so does the rest of a group one of them leads; a child started from a
// thread that ends lives on.
#include "runtime/child.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <boost/asio/write.hpp>

#include "groups.hpp"

using namespace korvel::runtime;
using korvel::testing::fixture;
using korvel::runtime::testing::read_line;
using korvel::runtime::testing::running;

namespace {

// Set in the environment of the helper: this program started again to play the killed parent.
constexpr const char* kHelperVar = "KORVEL_TEST_SPAWNING_HELPER";

ChildOptions child_options(std::vector<std::string> args) {
  ChildOptions o;
  o.program = fixture("child");
  o.args = std::move(args);
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.stdout_mode = Stdio::null;
  o.stderr_mode = Stdio::null;
  return o;
}

// The helper: starts a sleeping child from its main thread, one from a thread that has ended by
// the time the helper reports, and one leading a group of its own with a sleeping grandchild in
// it; prints "<pid> <pid> <pid> <grandchild pid>" and waits to be killed.
int helper_main() {
  Runtime rt{RuntimeOptions{.workers = 1, .blocking_threads = 1}};
  std::vector<Child> kept;
  auto from_main = start_child(rt.executor(), child_options({"sleep"}));
  if (!from_main) return 3;
  kept.push_back(std::move(*from_main));
  std::optional<Child> from_thread;
  std::thread([&] {
    if (auto c = start_child(rt.executor(), child_options({"sleep"}))) from_thread.emplace(std::move(*c));
  }).join();
  if (!from_thread) return 3;
  kept.push_back(std::move(*from_thread));
  auto group = korvel::runtime::testing::start_group(rt);
  kept.push_back(std::move(group.leader));
  std::string report;
  for (const auto& c : kept) report += std::to_string(c.pid()) + " ";
  report += std::to_string(group.grandchild) + "\n";
  if (::write(1, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 3;
  ::alarm(300);  // a test that forgot its helper
  for (;;) ::pause();
}

TEST(DiesWithItsParent, ChildrenAndTheirGroupsDieWhenTheProcessThatStartedThemIsKilled) {
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 1}};
  ChildOptions o;
  o.program = std::filesystem::read_symlink("/proc/self/exe").string();
  o.env = {{kHelperVar, "1"}, {"PATH", "/usr/bin:/bin"}};
  o.stdout_mode = Stdio::pipe;
  o.stderr_mode = Stdio::inherit;
  auto helper = start_child(rt.executor(), o);
  ASSERT_TRUE(helper) << helper.error().text;
  auto out = helper->take_stdout();
  std::istringstream report(read_line(*out));
  std::vector<pid_t> pids;
  for (pid_t p; report >> p;) pids.push_back(p);
  ASSERT_EQ(pids.size(), 4u) << "the helper failed to start its children";
  for (pid_t p : pids) EXPECT_TRUE(running(p)) << p;

  ASSERT_FALSE(helper->kill());
  auto status = korvel::testing::run_on(rt, helper->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, std::optional<int>(SIGKILL));
  // The three children (the one from the ended thread too) and the grandchild in the group.
  auto all_dead = [&] {
    for (pid_t p : pids)
      if (running(p)) return false;
    return true;
  };
  EXPECT_TRUE(korvel::testing::eventually(all_dead));
  for (pid_t p : pids) EXPECT_FALSE(running(p)) << p << " outlived its parent";
}

TEST(DiesWithItsParent, AChildStartedFromAThreadThatEndsLivesOn) {
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 1}};
  auto o = child_options({"cat"});
  o.stdin_mode = Stdio::pipe;
  o.stdout_mode = Stdio::pipe;
  std::optional<Child> child;
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (auto c = start_child(rt.executor(), o)) child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child);
  // A thread has left /proc/self/task only after the kernel has sent the parent-death signals of
  // the children it made.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  ASSERT_TRUE(korvel::testing::eventually([&] { return !std::filesystem::exists(task); }));
  // The child still answers, so no such signal was sent to it.
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  boost::asio::write(*in, boost::asio::buffer(std::string("still here\n")));
  EXPECT_EQ(read_line(*out), "still here");
  auto now = child->try_wait();
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kHelperVar)) return helper_main();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
