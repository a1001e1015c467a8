// A killed program leaves no CLI behind: after kill -9 of korvel-desktop in the middle of a turn,
// the CLI and every process in its group end within 2 s, and the next start removes the session
// folders of the killed run and kills a recorded group only while its leader is the very process
// that was recorded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>

#include "testing/fake_log.hpp"
#include "testing/agents.hpp"
#include "testing/chat_page.hpp"
#include "testing/processes.hpp"

namespace korvel::testing::e2e {
namespace {

using namespace std::chrono_literals;

fs::path scenario(const char* name) { return fs::path(KORVEL_SOURCE_DIR) / "cli-bridge/tests/fixtures/scenarios" / name; }

// What /proc/<pid>/stat says: state (field 3), process group (5) and start time (22).
struct ProcStat {
  char state = 0;
  pid_t pgid = 0;
  std::uint64_t start_time = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  ProcStat st;
  std::string skip;
  in >> st.state >> skip >> st.pgid;
  for (int field = 6; field < 22; ++field) in >> skip;
  in >> st.start_time;
  if (!in) return std::nullopt;
  return st;
}

bool alive(pid_t pid) {
  auto st = proc_stat(pid);
  return st && st->state != 'Z';
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr)
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  if (d) ::closedir(d);
  return out;
}

// The live members of a process group (a zombie has ended).
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    auto st = proc_stat(pid);
    if (st && st->pgid == pgid && st->state != 'Z') out.push_back(pid);
  }
  return out;
}

// The process running this program file (the test's own copy of korvel-desktop), or 0.
pid_t running_program(const fs::path& exe) {
  for (pid_t pid : all_pids()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe && alive(pid)) return pid;
  }
  return 0;
}

// A sleeping process of the test's own, leading a group of its own; killed and reaped when dropped.
class Sleeper {
  pid_t pid_ = -1;

 public:
  Sleeper() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char prog[] = "/bin/sleep", arg[] = "600";
    char* argv[] = {prog, arg, nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, prog, nullptr, &attr, argv, envp) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }
  // Running and not yet reaped (a kill leaves a zombie of ours until the destructor).
  bool running() const { return alive(pid_); }
};

void write_record(const fs::path& dir, pid_t pgid, std::uint64_t start_time) {
  fs::create_directories(dir);
  std::ofstream(dir / ("group-" + std::to_string(pgid)), std::ios::binary)
      << pgid << ' ' << start_time << '\n';
}

struct CrashCase {
  const char* provider;
  const char* cli;         // the name in the fakes' log
  const char* turn_event;  // an event type the page sees while the turn runs
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.provider; }

class KilledProgram : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  }
};

TEST_P(KilledProgram, LeavesNoCliRunningAndTheNextStartCleansUp) {
  const CrashCase& c = GetParam();
  AgentsOnPath agents(binary_dir(), scenario("crash-claude.scenario"), scenario("crash-codex.scenario"));
  // Both runs use one home, so the second finds what the first left.
  std::string tmpl = (fs::temp_directory_path() / "korvel-crash-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const fs::path home = tmpl;
  auto env = agents.env();
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  const fs::path cli = home / "data" / "dev.korvel.desktop" / "cli";

  pid_t leader = 0, grandchild = 0;
  {
    DesktopSession s(SessionOptions{agents.program(), env});
    ASSERT_TRUE(s.ok()) << s.error();
    ChatPage page(s);
    ASSERT_TRUE(s.wait_until("return window.__korvelListening === true;", 30)) << "the page never listened";
    const std::string session = page.open_session(c.provider);
    ASSERT_FALSE(session.empty()) << json::to_text(s.execute("return window.__korvelCommands;"));
    const std::string turn = page.send(session, "work on it");
    ASSERT_FALSE(turn.empty());
    ASSERT_FALSE(page.wait_for("return window.__korvelSeen.some(p => p.turnId === " + js_string(turn) +
                               " && p.event.type === 'bridge' && p.event.data.type === '" + c.turn_event + "');")
                     .is_null())
        << json::to_text(page.events(session));
    // The CLI of the turn, and the process it started in its group.
    auto find_grandchild = [&] {
      for (const auto& r : korvel::testing::fake_log::read(agents.log())) {
        if (r.key == "argv" && r.cli == c.cli) leader = r.pid;
        if (r.cli == "grandchild" && leader > 0 && r.value == boost::json::value(leader)) grandchild = r.pid;
      }
      return grandchild > 0;
    };
    ASSERT_TRUE(korvel::testing::eventually(find_grandchild)) << "the fake CLI never started its grandchild";
    ASSERT_TRUE(alive(leader) && alive(grandchild));
    ASSERT_EQ(proc_stat(grandchild)->pgid, leader);
    // The session's run folder records the group while it runs.
    EXPECT_TRUE(fs::exists(cli / c.provider / "run" / session / ("group-" + std::to_string(leader))));

    const pid_t program = running_program(agents.program());
    ASSERT_GT(program, 0) << "korvel-desktop is not running";
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    const auto killed_at = std::chrono::steady_clock::now();
    const bool group_gone = korvel::testing::eventually([&] { return group_members(leader).empty(); });
    const auto took = std::chrono::steady_clock::now() - killed_at;
    EXPECT_TRUE(group_gone) << "the CLI's group outlived the program";
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty("group_gone_ms", std::to_string(took_ms));
    EXPECT_LT(took, 2s) << took_ms << " ms";
    EXPECT_FALSE(alive(leader));
    EXPECT_FALSE(alive(grandchild));
    // The killed run's folders stay until the next start.
    EXPECT_TRUE(fs::exists(cli / c.provider / "run" / session));
  }

  // Two records of an earlier run beside the killed run's: one names a group of ours whose leader
  // still runs, the other a process that merely has the recorded number (another start time).
  Sleeper ours, stranger;
  ASSERT_TRUE(ours.running() && stranger.running());
  write_record(cli / "codex" / "run" / "7d1e6a52-0000-4000-8000-000000000001", ours.pid(), proc_stat(ours.pid())->start_time);
  write_record(cli / "claude" / "run" / "7d1e6a52-0000-4000-8000-000000000002", stranger.pid(),
               proc_stat(stranger.pid())->start_time - 1);
  {
    DesktopSession s(SessionOptions{agents.program(), env});
    ASSERT_TRUE(s.ok()) << s.error();
    // The page runs, so setup has run up to the window: the clean-up came before it.
    for (const char* provider : {"claude", "codex"})
      for (const char* sub : {"run", "work"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(cli / provider / sub))) << provider << "/" << sub;
    EXPECT_TRUE(korvel::testing::eventually([&] { return !ours.running(); })) << "a recorded group of ours was left running";
    EXPECT_TRUE(stranger.running()) << "a process that only reuses a recorded number was killed";
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

INSTANTIATE_TEST_SUITE_P(EitherCli, KilledProgram,
                         ::testing::Values(CrashCase{"claude", "claude", "text"}, CrashCase{"codex", "codex", "thinking"}),
                         [](const auto& info) { return std::string(info.param.provider); });

}  // namespace
}  // namespace korvel::testing::e2e
