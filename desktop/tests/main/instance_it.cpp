// One korvel-desktop per data folder, where no session bus joins the launches: a second launch beside
// a running one leaves the first one's session and its folders alone and ends with status 1 and one
// line on standard error; a lock left by an instance that was killed does not stand in the way of the
// next start.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "launch.hpp"
#include "testing/agents.hpp"
#include "testing/chat_page.hpp"
#include "testing/fake_log.hpp"
#include "testing/processes.hpp"
#include "testing/webdriver.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using e2e::read_text;
using namespace std::chrono_literals;

std::string text(const bj::value& v) { return json::to_text(v); }

// Whether the process has an open descriptor on the file.
bool holds_open(int pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == file) return true;
  }
  return false;
}

// Two turns: the first plain, the second calls the page's echo through korvel-mcp, which reads the
// session's secret file when it starts, in that turn.
constexpr const char* kScript =
    "turn\ninit\ntext first turn\nresult\n"
    "turn\ninit tools=@mcp\nmcp-call echo {\"text\":\"after\"}\nresult\n";

TEST(SingleInstance, SecondLaunchLeavesTheRunningSessionAlone) {
  if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  const fs::path scenarios = fs::path(KORVEL_SOURCE_DIR) / "cli-bridge/tests/fixtures/scenarios";
  e2e::AgentsOnPath agents(binary_dir(), scenarios / "e2e-claude-chat.scenario", scenarios / "e2e-codex-chat.scenario");
  auto env = agents.env();
  env["FAKE_CLAUDE_SCRIPT"] = kScript;
  {
    DesktopSession s(SessionOptions{agents.program(), env});
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.error().empty()) << s.error();
    e2e::ChatPage page(s);
    std::string session;
    ASSERT_NO_FATAL_FAILURE(open_session_after_a_turn(s, page, session));

    // What the open session owns on disk.
    const fs::path cli = data_folder(s.home()) / "cli" / "claude";
    const fs::path run = cli / "run" / session;
    std::vector<fs::path> work;
    for (const auto& e : fs::directory_iterator(cli / "work")) work.push_back(e.path());
    ASSERT_EQ(work.size(), 1u);
    const std::string secret = read_text(run / "secret");
    ASSERT_FALSE(secret.empty());
    const std::string mcp = read_text(run / "mcp.json");
    // The CLI child does not carry the lock (it is close-on-exec).
    int cli_pid = 0;
    for (const auto& r : korvel::testing::fake_log::read(agents.log()))
      if (r.key == "argv") cli_pid = r.pid;
    ASSERT_GT(cli_pid, 0);
    ASSERT_TRUE(process_running(cli_pid));
    EXPECT_FALSE(holds_open(cli_pid, data_folder(s.home()) / "instance.lock"));

    const Launch second = launch_directly(agents.program(), s.home(), env);
    expect_already_running(second, s.home());

    EXPECT_EQ(read_text(run / "secret"), secret);
    EXPECT_EQ(read_text(run / "mcp.json"), mcp);
    EXPECT_TRUE(fs::is_directory(work[0])) << work[0];
    EXPECT_TRUE(process_running(cli_pid));
    // The session goes on: its next turn calls the page's tool with the secret read anew.
    const std::string t2 = page.send(session, "again");
    ASSERT_FALSE(t2.empty());
    ASSERT_TRUE(page.wait_turn_done(t2)) << text(page.events(session));
    std::vector<bj::value> results;
    for (const auto& e : page.events(session))
      if (e.at("turnId") == bj::value(t2) && e2e::kind_of(e) == "tool_result") results.push_back(e.at("event").at("data").at("data"));
    ASSERT_EQ(results.size(), 1u) << text(page.events(session));
    EXPECT_EQ(results[0].at("output"), bj::value(R"({"echo":{"text":"after"}})")) << text(results[0]);
    EXPECT_EQ(results[0].at("is_error"), bj::value(false));
  }
}

TEST(SingleInstance, ALockLeftByAKilledInstanceDoesNotBlockAStart) {
  if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  char tmpl[] = "/tmp/korvel-instance-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()}};
  const fs::path fixture = binary_dir() / "desktop/tests/main/korvel-desktop-fixture";
  const fs::path stale = data_folder(home) / "cli" / "codex" / "run" / "3b0c1f3e-stale";
  {
    DesktopSession first(SessionOptions{fixture, env});
    ASSERT_TRUE(first.ok()) << first.error();
    auto pid = first.invoke("fixture_pid");
    ASSERT_EQ(pid.at("ok"), bj::value(true)) << text(pid);
    const int p = static_cast<int>(pid.at("value").to_number<std::int64_t>());
    ASSERT_TRUE(fs::exists(data_folder(home) / "instance.lock"));
    // What the killed run leaves: its lock file and a session folder.
    fs::create_directories(stale);
    std::ofstream(stale / "secret") << "left behind";
    ASSERT_EQ(kill(p, SIGKILL), 0);
    ASSERT_TRUE(korvel::testing::eventually([&] { return !process_running(p); })) << "the killed program still runs";
  }
  ASSERT_TRUE(fs::exists(data_folder(home) / "instance.lock"));
  {
    DesktopSession next(SessionOptions{fixture, env});
    ASSERT_TRUE(next.ok()) << next.error();
    ASSERT_TRUE(next.error().empty()) << next.error();
    // It holds the data folder: it cleared the killed run's session folder, and a third launch stops.
    EXPECT_FALSE(fs::exists(stale));
    expect_already_running(launch_directly(fixture, home, {}), home);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace korvel::testing
