// ChildProcess with real children (runtime's fixture_child): line delivery, stderr tail, input,
// termination of the whole group, and what is left afterwards.
#include "process/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "runtime/select.hpp"
#include "testing/processes.hpp"

using namespace korvel::process;
using namespace korvel::runtime;
using korvel::testing::run_on;
using namespace std::chrono_literals;

namespace {

struct ProcessTest : ::testing::Test {
  Runtime rt{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
  std::string child = korvel::testing::fixture("child");

  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(child)) << "build fixture_child first: " << child; }

  ProcessSpec spec(std::vector<std::string> args, std::size_t max = kDefaultMaxLineBytes) {
    ProcessSpec s;
    s.program = child;
    s.args = std::move(args);
    s.cwd = "/tmp";
    s.max_line_bytes = max;
    return s;
  }

  // All stdout lines until the queue closes.
  std::vector<std::string> lines_of(ProcessSpec s) {
    return run_on(rt, [](ProcessSpec s) -> Awaitable<std::vector<std::string>> {
      auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
      EXPECT_TRUE(p) << (p ? "" : p.error().text);
      std::vector<std::string> out;
      if (!p) co_return out;
      while (auto l = co_await p->next_line()) out.push_back(*l);
      co_return out;
    }(std::move(s)));
  }

  std::set<int> fds_after_warm_up() {
    lines_of(spec({"exit", "0"}));
    return korvel::testing::open_fds();
  }
};

TEST_F(ProcessTest, LinesFromARealChild) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(lines_of(spec({"print", "a\\r\\nb\\r\\r\\n\\nlast"})), (std::vector<std::string>{"a", "b\r", "", "last"}));
  EXPECT_EQ(lines_of(spec({"print", "ok\\xff\\xfe\\n"})), (std::vector<std::string>{"ok" + fffd + fffd}));
  // Exactly max_line_bytes, then CR LF: delivered; one byte more: dropped, the next line intact.
  EXPECT_EQ(lines_of(spec({"repeat", "x", "10", "\\r\\nnext\\n"}, 10)),
            (std::vector<std::string>{std::string(10, 'x'), "next"}));
  EXPECT_EQ(lines_of(spec({"repeat", "x", "11", "\\r\\nnext\\n"}, 10)), (std::vector<std::string>{"next"}));
}

TEST_F(ProcessTest, ManyLinesAcrossReadsAndTheFullQueue) {
  // 100,000 lines cross many reads and fill the line queue many times over.
  auto got = lines_of(spec({"lines", "100000", "37"}));
  ASSERT_EQ(got.size(), 100000u);
  for (const auto& l : got) ASSERT_EQ(l, std::string(36, 'x'));
}

// Read on the strand the child was spawned from: every line through next_line(), or, as a session's
// actor reads, what is at hand taken first without waiting, as views of the read's bytes, before
// waiting for more. Lines of varied length, most of them cut by reads, some with bytes that are not
// UTF-8.
TEST_F(ProcessTest, LinesTakenOnTheSpawningStrand) {
  std::string text;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 3000; ++i) {
    std::string line = std::to_string(i) + std::string(i % 997, 'a' + static_cast<char>(i % 26));
    text += line + (i % 101 == 0 ? "\xff" : "") + (i % 3 ? "\n" : "\r\n");
    expected.push_back(line + (i % 101 == 0 ? "\xEF\xBF\xBD" : ""));
  }
  const auto file = std::filesystem::temp_directory_path() / ("korvel-lines-" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  for (const bool views : {false, true}) {
    SCOPED_TRACE(views ? "views at hand first" : "next_line alone");
    ProcessSpec s;
    s.program = "/bin/cat";
    s.args = {file.string()};
    s.cwd = "/tmp";
    auto got = run_on(rt.make_strand(), [](ProcessSpec s, bool views) -> Awaitable<std::vector<std::string>> {
      auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
      EXPECT_TRUE(p);
      std::vector<std::string> out;
      if (!p) co_return out;
      for (;;) {
        if (views)
          while (auto l = p->try_next_line_view()) out.emplace_back(*l);
        auto l = co_await p->next_line();
        if (!l) break;
        out.push_back(std::move(*l));
      }
      co_return out;
    }(std::move(s), views));
    EXPECT_EQ(got, expected);
  }
  std::filesystem::remove(file);
}

// The stderr tail as it stands when the line queue has closed.
Awaitable<std::string> tail_at_end_of_lines(ProcessSpec s) {
  auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
  EXPECT_TRUE(p) << (p ? "" : p.error().text);
  if (!p) co_return std::string();
  while (co_await p->next_line()) {
  }
  co_return p->stderr_tail();
}

std::string stderr_pattern(std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(ProcessTest, StderrTailKeepsTheNewest64KiB) {
  auto tail = run_on(rt, tail_at_end_of_lines(spec({"stderr", "70000"})));
  ASSERT_EQ(tail.size(), kStderrTailBytes);  // the pattern is ASCII: no replacement at the cut
  EXPECT_EQ(tail, stderr_pattern(70000 - kStderrTailBytes, 70000));
}

// A child that writes to stderr and exits at once: when the lines end, the tail already holds all
// of it (the session classifies a crash at that moment). Repeated, since the two pipes race.
TEST_F(ProcessTest, LinesEndOnlyAfterTheWholeStderr) {
  for (std::size_t bytes : {1u, 100u, 9000u, 60000u}) {
    for (int round = 0; round < 10; ++round) {
      auto tail = run_on(rt, tail_at_end_of_lines(spec({"stderr", std::to_string(bytes)})));
      ASSERT_EQ(tail, stderr_pattern(0, bytes)) << bytes << " bytes, round " << round;
    }
  }
}

// A grandchild that escaped with the stderr pipe alone: the lines still end, after the bounded wait.
TEST_F(ProcessTest, StderrHeldOpenDelaysTheEndOfLinesOnlyBriefly) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "echo early >&2; sleep 60 </dev/null >/dev/null & echo $!"};
  s.cwd = "/tmp";
  auto [lines, tail] = run_on(rt, [](ProcessSpec s) -> Awaitable<std::pair<std::vector<std::string>, std::string>> {
    auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
    EXPECT_TRUE(p);
    std::vector<std::string> out;
    if (!p) co_return std::make_pair(out, std::string());
    while (auto l = co_await p->next_line()) out.push_back(*l);
    co_return std::make_pair(out, p->stderr_tail());
  }(std::move(s)));
  ASSERT_EQ(lines.size(), 1u);
  ::kill(std::stoi(lines[0]), SIGKILL);
  EXPECT_EQ(tail, "early\n");
}

TEST_F(ProcessTest, InputLinesAndClosedInput) {
  run_on(rt, [](ProcessSpec s) -> Awaitable<void> {
    auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
    EXPECT_TRUE(p);
    EXPECT_TRUE(co_await p->write_line("hello"));
    EXPECT_EQ(co_await p->next_line(), std::optional<std::string>("hello"));
    EXPECT_TRUE(co_await p->write_line(""));
    EXPECT_EQ(co_await p->next_line(), std::optional<std::string>(""));
    p->close_stdin();
    auto late = co_await p->write_line("late");
    EXPECT_FALSE(late);
    EXPECT_EQ(late.error().code, boost::system::errc::broken_pipe);
    EXPECT_EQ(late.error().text, "child stdin is closed");
    // cat ends at end of input: the queue closes.
    EXPECT_EQ(co_await p->next_line(), std::nullopt);
  }(spec({"cat"})));
}

TEST_F(ProcessTest, WritingToAnExitedChildFails) {
  run_on(rt, [](ProcessSpec s) -> Awaitable<void> {
    auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
    EXPECT_TRUE(p);
    EXPECT_EQ(co_await p->next_line(), std::nullopt);  // output closed
    // The end of output can be seen a moment before the child's input is released: wait for the exit.
    while (p->is_running()) co_await sleep_for(1ms);
    auto w = co_await p->write_line("anyone?");
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().code, boost::system::errc::broken_pipe);
    }
  }(spec({"exit", "0"})));
}

TEST_F(ProcessTest, ChildThatNeverReadsItsInputHangsNothing) {
  auto before = fds_after_warm_up();
  run_on(rt, [](ProcessSpec s) -> Awaitable<void> {
    auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
    EXPECT_TRUE(p);
    EXPECT_EQ(co_await p->next_line(), std::optional<std::string>("ready"));
    // The pipe fills up; the write waits without blocking the run time, and can be abandoned.
    std::string big(1 << 20, 'i');
    auto w = co_await timeout(p->write_line(big), 200ms);
    EXPECT_FALSE(w.has_value());
    EXPECT_TRUE(p->is_running());
  }(spec({"ignore-stdin"})));
  EXPECT_TRUE(korvel::testing::no_new_fds(before));
}

TEST_F(ProcessTest, TerminateKillsChildAndGrandchildOnce) {
  pid_t pid = 0, grandchild = 0;
  run_on(rt, [](ProcessSpec s, pid_t& pid, pid_t& grandchild) -> Awaitable<void> {
    auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
    EXPECT_TRUE(p);
    pid = p->pid();
    EXPECT_EQ(p->pgid(), std::optional<std::uint32_t>(pid));
    auto line = co_await p->next_line();
    EXPECT_TRUE(line);
    grandchild = std::stoi(*line);
    EXPECT_TRUE(p->is_running());
    p->terminate();
    EXPECT_TRUE(p->terminated());
    // Both processes held the output pipe: it closes once both are dead.
    EXPECT_EQ(co_await p->next_line(), std::nullopt);
    EXPECT_TRUE(korvel::testing::dead_eventually(pid));
    EXPECT_FALSE(p->is_running());
    EXPECT_TRUE(p->exited());
    p->terminate();  // second call: nothing
  }(spec({"grandchild"}), pid, grandchild));
  EXPECT_TRUE(korvel::testing::gone_eventually(pid));
  EXPECT_TRUE(korvel::testing::dead_eventually(grandchild));
}

TEST_F(ProcessTest, TerminateAfterExitSendsNothing) {
  run_on(rt, [](ProcessSpec s) -> Awaitable<void> {
    auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
    EXPECT_TRUE(p);
    while (co_await p->next_line()) {
    }
    while (p->is_running()) co_await sleep_for(1ms);
    EXPECT_TRUE(p->exited());
    p->terminate();
    EXPECT_TRUE(p->terminated());
  }(spec({"exit", "0"})));
}

TEST_F(ProcessTest, DroppingKillsTheGroupAndLeaksNoDescriptor) {
  auto before = fds_after_warm_up();
  pid_t pid = 0, grandchild = 0;
  run_on(rt, [](ProcessSpec s, pid_t& pid, pid_t& grandchild) -> Awaitable<void> {
    auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
    EXPECT_TRUE(p);
    pid = p->pid();
    auto line = co_await p->next_line();
    grandchild = std::stoi(line.value_or("0"));
  }(spec({"grandchild"}), pid, grandchild));
  EXPECT_TRUE(korvel::testing::gone_eventually(pid));
  EXPECT_TRUE(korvel::testing::dead_eventually(grandchild));
  // The reader tasks have let go of the pipes.
  EXPECT_TRUE(korvel::testing::no_new_fds(before));
}

TEST_F(ProcessTest, OutputHeldOpenByAnEscapedGrandchild) {
  // The child exits at once; its grandchild keeps stdout open, so the queue does not close. A
  // bounded wait gives up, and dropping the ChildProcess releases everything of ours.
  auto before = fds_after_warm_up();
  pid_t grandchild = 0;
  run_on(rt, [](ProcessSpec s, pid_t& grandchild) -> Awaitable<void> {
    auto p = ChildProcess::start(co_await boost::asio::this_coro::executor, std::move(s));
    EXPECT_TRUE(p);
    auto line = co_await p->next_line();
    grandchild = std::stoi(line.value_or("0"));
    auto more = co_await timeout(p->next_line(), 100ms);
    EXPECT_FALSE(more.has_value());
  }(spec({"orphan"}), grandchild));
  EXPECT_TRUE(korvel::testing::no_new_fds(before));
  ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, StartFailuresAreTheSystemsOwn) {
  auto ex = rt.executor();
  auto missing = spec({});
  missing.program = "/nonexistent/claude";
  auto a = ChildProcess::start(ex, missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, boost::system::errc::no_such_file_or_directory);
  auto no_dir = spec({"exit", "0"});
  no_dir.cwd = "/nonexistent/workdir";
  auto b = ChildProcess::start(ex, no_dir);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, boost::system::errc::no_such_file_or_directory);
}

TEST_F(ProcessTest, EnvironmentIsScrubbedThenSet) {
  ::setenv("KORVEL_HOST_URL", "http://leak", 1);
  ::setenv("korvel_lower", "kept", 1);
  ::setenv("OPENAI_API_KEY", "secret", 1);
  auto plain = lines_of(spec({"env"}));
  auto has = [](const std::vector<std::string>& env, const std::string& kv) {
    return std::find(env.begin(), env.end(), kv) != env.end();
  };
  auto has_name = [](const std::vector<std::string>& env, const std::string& name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& kv) { return kv.rfind(name + "=", 0) == 0; });
  };
  EXPECT_FALSE(has_name(plain, "KORVEL_HOST_URL"));
  EXPECT_FALSE(has_name(plain, "OPENAI_API_KEY"));
  EXPECT_TRUE(has(plain, "korvel_lower=kept"));

  auto s = spec({"env"});
  s.env = {{"KORVEL_HOST_URL", "http://set-again"}, {"EXTRA", "1"}};
  auto set = lines_of(s);
  EXPECT_TRUE(has(set, "KORVEL_HOST_URL=http://set-again"));
  EXPECT_TRUE(has(set, "EXTRA=1"));
  ::unsetenv("KORVEL_HOST_URL");
  ::unsetenv("korvel_lower");
  ::unsetenv("OPENAI_API_KEY");
}

}  // namespace
