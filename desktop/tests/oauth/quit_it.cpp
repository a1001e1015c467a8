// Quitting the real program in the real window while the page waits for a Google sign-in: the
// process ends at once and frees the sign-in port, though the wait was given 600 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "common/json.hpp"
#include "testing/processes.hpp"
#include "testing/webdriver.hpp"

using namespace korvel::testing;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

std::string text(const bj::value& v) { return korvel::json::to_text(v); }

// Whether a listener of our own can take the port on 127.0.0.1, as the program's own listener
// would (SO_REUSEADDR: earlier tests' connections may linger in TIME_WAIT on it).
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The sockets on the port, with their processes (this machine's other programs may take the
// sign-in ports too).
std::string sockets_on(std::uint16_t port) {
  const std::string cmd = "ss -tanp 'sport = :" + std::to_string(port) + "' 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST(QuitDuringSignIn, EndsWithinTwoSecondsAndFreesThePort) {
  if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  struct Case {
    const char* name;
    bool second_wait;  // a second wait on the flow answers at once and takes the flow out of the state
  } cases[] = {{"wait on the current flow", false}, {"wait on a flow no longer current", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSession s(SessionOptions{binary_dir() / "desktop/tests/main/korvel-desktop-fixture", {}});
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.error().empty()) << s.error();
    auto pid_reply = s.invoke("fixture_pid");
    ASSERT_EQ(pid_reply.at("ok"), bj::value(true)) << text(pid_reply);
    const int pid = static_cast<int>(pid_reply.at("value").to_number<std::int64_t>());

    auto listen = s.invoke("desktop_oauth_listen", R"({"state": "quit-test"})");
    ASSERT_EQ(listen.at("ok"), bj::value(true)) << text(listen);
    const auto port = static_cast<std::uint16_t>(listen.at("value").at("port").to_number<std::int64_t>());
    const std::string session(listen.at("value").at("session").as_string());
    std::string args = "{\"session\": ";
    korvel::json::append_string(args, session);
    args += ", \"timeoutSecs\": 600}";
    // The page's wait stays pending; the fixture says when it blocks on the flow.
    s.execute("window.__quitWait = window.__KORVEL__.invoke('desktop_oauth_wait', " + args + ");");
    ASSERT_TRUE(korvel::testing::eventually([&] { return s.invoke("fixture_oauth_waiting").at("value") == bj::value(true); }))
        << "the sign-in wait never started";
    if (c.second_wait) {
      auto second = s.invoke("desktop_oauth_wait", args);
      ASSERT_EQ(second, (bj::value{{"ok", false}, {"error", "session_mismatch"}})) << text(second);
    }

    // WebDriver's Close Window closes the view as the user would, and answers once the program has
    // ended; it runs beside this thread, which watches the process.
    const auto closing = std::chrono::steady_clock::now();
    auto closed = std::async(std::launch::async, [&s] { return s.command("DELETE", "/window"); });
    // A safety net well beyond the requirement; the measured time is what is checked.
    const bool gone = korvel::testing::eventually([&] { return !process_running(pid); }, 30s);
    const auto took = std::chrono::steady_clock::now() - closing;
    if (!gone) ::kill(pid, SIGKILL);  // leave no program holding the sign-in ports for the next case
    closed.wait();
    ASSERT_TRUE(gone) << "the program still ran 30 s after its window closed";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty(c.second_wait ? "exit_ms_flow_not_current" : "exit_ms_current_flow", std::to_string(ms));
    EXPECT_LT(took, 2s) << ms << " ms";
    EXPECT_TRUE(port_free(port)) << port << " is held:\n" << sockets_on(port);
  }
}

}  // namespace
