// Child spawning and the probe runner, with real child processes (fixture_child).
#include "runtime/child.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/as_tuple.hpp>

#include "runtime/command.hpp"
#include "runtime/select.hpp"
#include "testing/processes.hpp"

using namespace korvel::runtime;
using korvel::testing::fixture;
using korvel::testing::run_on;
using namespace std::chrono_literals;

namespace {

struct SpawnTest : ::testing::Test {
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
  std::string child = fixture("child");

  ChildOptions opts(std::vector<std::string> args) {
    ChildOptions o;
    o.program = child;
    o.args = std::move(args);
    o.env = {{"PATH", "/usr/bin:/bin"}};
    return o;
  }

  // The run time opens its reactor's descriptors on first use: take descriptor baselines after it.
  std::set<int> fds_after_warm_up();
};

Awaitable<std::string> read_all(boost::asio::posix::stream_descriptor& d) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(boost::asio::buffer(buf),
                                              boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
    if (ec) break;
    out.append(buf.data(), n);
  }
  co_return out;
}

struct Ran {
  std::string out;
  ExitStatus status;
};

Awaitable<Ran> run_to_end(ChildOptions o) {
  auto c = start_child(co_await boost::asio::this_coro::executor, o);
  if (!c) throw std::runtime_error("spawn failed: " + c.error().text);
  auto out = c->take_stdout();
  Ran r;
  r.out = co_await read_all(*out);
  auto st = co_await c->wait();
  if (!st) throw std::runtime_error("wait failed");
  r.status = *st;
  co_return r;
}

std::set<int> SpawnTest::fds_after_warm_up() {
  EXPECT_TRUE(run_on(rt, run_to_end(opts({"exit", "0"}))).status.success());
  return korvel::testing::open_fds();
}

TEST_F(SpawnTest, StartErrorsAreTheSystemsOwn) {
  auto ex = rt.executor();
  auto missing = opts({"exit", "0"});
  missing.program = "/nonexistent/program";
  auto r = start_child(ex, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, boost::system::errc::no_such_file_or_directory);

  auto bad_cwd = opts({"exit", "0"});
  bad_cwd.cwd = "/nonexistent/dir";
  auto r2 = start_child(ex, bad_cwd);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code, boost::system::errc::no_such_file_or_directory);

  auto not_exec = opts({});
  not_exec.program = std::string(KORVEL_SOURCE_DIR) + "/runtime/CMakeLists.txt";
  auto r3 = start_child(ex, not_exec);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().code, boost::system::errc::permission_denied);
}

TEST_F(SpawnTest, ExplicitEnvironmentAndWorkingDirectory) {
  auto e = opts({"env"});
  e.env = {{"ONLY", "this"}, {"AND", "that=too"}};
  auto r = run_on(rt, run_to_end(e));
  EXPECT_EQ(r.out, "ONLY=this\nAND=that=too\n");
  EXPECT_TRUE(r.status.success());

  auto c = opts({"cwd"});
  c.cwd = "/tmp";
  EXPECT_EQ(run_on(rt, run_to_end(c)).out, "/tmp\n");
}

TEST_F(SpawnTest, ExitCodesAndSignals) {
  auto r = run_on(rt, run_to_end(opts({"exit", "7"})));
  EXPECT_EQ(r.status.code, std::optional<int>(7));
  EXPECT_FALSE(r.status.success());
  r = run_on(rt, run_to_end(opts({"signal", "15"})));
  EXPECT_FALSE(r.status.code);
  EXPECT_EQ(r.status.signal, std::optional<int>(15));
}

TEST_F(SpawnTest, ChildInheritsOnlyItsStandardStreams) {
  // An inheritable descriptor in the parent (no close-on-exec) must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto o = opts({"fds"});
  o.stdin_mode = Stdio::pipe;
  auto r = run_on(rt, run_to_end(o));
  ::close(leaky);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST_F(SpawnTest, NewProcessGroupIsLedByTheChild) {
  auto o = opts({"pgid"});
  o.new_process_group = true;
  auto r = run_on(rt, run_to_end(o));
  auto space = r.out.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(r.out.substr(0, space) + "\n", r.out.substr(space + 1));

  auto same = run_on(rt, run_to_end(opts({"pgid"})));
  EXPECT_EQ(same.out.substr(same.out.find(' ') + 1), std::to_string(::getpgrp()) + "\n");
}

TEST_F(SpawnTest, KillGroupTakesTheGrandchildAndNothingIsLeft) {
  auto before = fds_after_warm_up();
  pid_t pid = 0, grandchild = 0;
  run_on(rt, [](ChildOptions o, pid_t& pid, pid_t& grandchild) -> Awaitable<void> {
    o.new_process_group = true;
    auto c = start_child(co_await boost::asio::this_coro::executor, o);
    EXPECT_TRUE(c);
    pid = c->pid();
    EXPECT_EQ(c->pgid(), std::optional<pid_t>(pid));
    auto out = c->take_stdout();
    std::string line;
    std::array<char, 64> buf;
    while (line.find('\n') == std::string::npos) {
      auto n = co_await out->async_read_some(boost::asio::buffer(buf), boost::asio::use_awaitable_t<Executor>{});
      line.append(buf.data(), n);
    }
    grandchild = std::stoi(line);
    EXPECT_FALSE(c->kill_group());
    auto st = co_await c->wait();
    EXPECT_TRUE(st);
    EXPECT_EQ(st->signal, std::optional<int>(SIGKILL));
    // Reaped: no signal can reach a recycled pid any more.
    EXPECT_FALSE(c->kill());
    EXPECT_FALSE(c->kill_group());
  }(opts({"grandchild"}), pid, grandchild));
  EXPECT_TRUE(korvel::testing::gone_eventually(pid));
  // The grandchild's parent is gone, so init reaps it; it must at least be dead.
  EXPECT_TRUE(korvel::testing::dead_eventually(grandchild));
  EXPECT_TRUE(korvel::testing::no_new_fds(before));
}

TEST_F(SpawnTest, DroppedChildIsKilledAndReaped) {
  auto before = fds_after_warm_up();
  pid_t pid;
  {
    auto c = start_child(rt.executor(), opts({"sleep"}));
    ASSERT_TRUE(c);
    pid = c->pid();
    EXPECT_EQ(korvel::testing::process_state(pid) != 0, true);
  }
  EXPECT_TRUE(korvel::testing::gone_eventually(pid));  // not even a zombie
  EXPECT_TRUE(korvel::testing::no_new_fds(before));
}

// A child dropped unreaped and left running is reaped once it ends: on its run time while that
// runs, by the starting thread once the run time is gone.
TEST_F(SpawnTest, DroppedChildLeftRunningIsReapedWhenItEnds) {
  struct Case {
    const char* name;
    bool run_time_ends_first;
  } cases[] = {{"on its run time", false}, {"after its run time ended", true}};
  auto before = fds_after_warm_up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = std::make_unique<Runtime>(RuntimeOptions{.workers = 1, .blocking_threads = 1});
    ChildOptions o = opts({"sleep"});
    o.stdout_mode = Stdio::null;
    o.stderr_mode = Stdio::null;
    o.kill_on_drop = false;
    o.new_process_group = true;
    pid_t pid;
    {
      auto child = start_child(c.run_time_ends_first ? own->executor() : rt.executor(), o);
      ASSERT_TRUE(child);
      pid = child->pid();
    }
    if (c.run_time_ends_first) own.reset();
    EXPECT_NE(korvel::testing::process_state(pid), 'Z');
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);  // still unreaped, so the group is still this child's
    EXPECT_TRUE(korvel::testing::gone_eventually(pid));  // not even a zombie
  }
  EXPECT_TRUE(korvel::testing::no_new_fds(before));
}

TEST_F(SpawnTest, WaitCanBeAbandoned) {
  run_on(rt, [](ChildOptions o) -> Awaitable<void> {
    auto c = start_child(co_await boost::asio::this_coro::executor, o);
    EXPECT_TRUE(c);
    auto gave_up = co_await timeout(c->wait(), 10ms);
    EXPECT_FALSE(gave_up.has_value());
    auto now = c->try_wait();
    EXPECT_TRUE(now && !*now);  // still running
    c->kill();
    auto st = co_await c->wait();
    EXPECT_EQ(st->signal, std::optional<int>(SIGKILL));
  }(opts({"sleep"})));
}

// ---- run_command ----

TEST_F(SpawnTest, CommandCollectsBothOutputsAndStatus) {
  CommandSpec s;
  s.program = child;
  s.args = {"print", "out\\xff"};
  auto r = run_on(rt, run_command(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "out\xff");
  EXPECT_EQ(r->stderr_bytes, "");
  EXPECT_TRUE(r->status.success());

  s.args = {"stderr", "70000"};
  r = run_on(rt, run_command(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stderr_bytes.size(), 70000u);

  s.args = {"exit", "3"};
  r = run_on(rt, run_command(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, std::optional<int>(3));
}

TEST_F(SpawnTest, CommandKeepsABudgetButReadsToTheEnd) {
  // 200,000 bytes would fill the pipe and block the child if the rest were not read.
  struct Case {
    std::vector<std::string> args;
    std::size_t stdout_cap, stderr_cap;
    std::size_t stdout_kept, stderr_kept;
    bool stdout_truncated, stderr_truncated;
  } cases[] = {
      {{"repeat", "a", "200000"}, 1000, 0, 1000, 0, true, false},
      {{"repeat", "a", "200000"}, 0, 1000, 0, 0, true, false},
      {{"repeat", "a", "200000"}, 200000, 0, 200000, 0, false, false},  // exactly the cap is not truncated
      {{"stderr", "200000"}, 0, 1000, 0, 1000, false, true},
      {{"stderr", "200000"}, 1000, 0, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.stdout_cap) + "/" + std::to_string(c.stderr_cap));
    CommandSpec s;
    s.program = child;
    s.args = c.args;
    s.max_stdout_bytes = c.stdout_cap;
    s.max_stderr_bytes = c.stderr_cap;
    auto r = run_on(rt, run_command(s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes.size(), c.stdout_kept);
    EXPECT_EQ(r->stderr_bytes.size(), c.stderr_kept);
    EXPECT_EQ(r->stdout_truncated, c.stdout_truncated);
    EXPECT_EQ(r->stderr_truncated, c.stderr_truncated);
    EXPECT_TRUE(r->status.success());
  }
}

TEST_F(SpawnTest, CommandFailuresAreValues) {
  CommandSpec s;
  s.program = "/nonexistent/probe";
  auto r = run_on(rt, run_command(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CommandFailure::spawn_failed);
  EXPECT_EQ(r.error().io.code, boost::system::errc::no_such_file_or_directory);
}

struct TimeoutCase {
  const char* mode;
  bool own_group;
  std::chrono::milliseconds limit = std::chrono::milliseconds(100);
};

// The processes whose parent is this one, but for the runtime's group guard, which lives as long as
// this process.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses, so read after the last ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state, ppid;
    if (!(rest >> state >> ppid) || ppid != self) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    if (argv0 != "korvel-guard") out.push_back(std::stoi(name));
  }
  return out;
}

// While it lives, this process is the subreaper of what it starts: a process orphaned below it
// becomes its child. At the end, every child left is killed and reaped.
struct AdoptsOrphans {
  AdoptsOrphans() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~AdoptsOrphans() {
    for (pid_t p : own_children()) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

TEST_F(SpawnTest, CommandTimeOutLeavesNothingBehind) {
  // "grandchild" keeps both pipes open in a grandchild; "orphan" exits at once and leaves the
  // grandchild holding stdout. Either way the run ends at the limit. Only the child is killed when
  // it runs in our group, so the orphan's grandchild outlives the run; the test kills it. In a group
  // of its own, the orphan's grandchild is killed with the group although the orphan has ended.
  for (auto c : {TimeoutCase{"sleep", false}, TimeoutCase{"grandchild", true}, TimeoutCase{"orphan", false, 2000ms},
                 TimeoutCase{"orphan", true, 2000ms}}) {
    SCOPED_TRACE(c.mode);
    AdoptsOrphans adopted;
    auto before = fds_after_warm_up();
    CommandSpec s;
    s.program = child;
    s.args = {c.mode};
    s.own_group = c.own_group;
    // The orphan's child must have started its grandchild before the limit kills it; on a loaded
    // machine that takes more than a moment (its grandchild then holds the run to the limit).
    s.limit = c.limit;
    auto r = run_on(rt, run_command(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CommandFailure::timed_out);
    EXPECT_TRUE(korvel::testing::no_new_fds(before));
    // A grandchild killed with its group may be left unreaped; the orphan's is alive.
    const auto left = own_children();
    if (std::string_view(c.mode) == "orphan" && !c.own_group) {
      // The child itself may still wait to be reaped by the runtime: only the grandchild runs.
      std::vector<pid_t> running;
      for (pid_t p : left)
        if (const char st = korvel::testing::process_state(p); st != 0 && st != 'Z') running.push_back(p);
      EXPECT_EQ(running.size(), 1u);
    } else {
      for (pid_t p : left) EXPECT_TRUE(korvel::testing::dead_eventually(p));
    }
  }
}

}  // namespace
