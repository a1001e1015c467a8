// The sign-in commands on the real ports, with a raw client posting the callback.
#include "oauth/commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/processes.hpp"

#include "common/json.hpp"
#include "oauth/server.hpp"

using namespace korvel::oauth;
using namespace std::chrono_literals;

namespace {

struct Listen {
  std::uint16_t port;
  std::string session;
};

Listen listen_ok(OauthState& state, std::string_view oauth_state) {
  auto r = desktop_oauth_listen(state, oauth_state);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  auto v = korvel::json::read(r.value()).value();
  EXPECT_EQ(r.value().rfind("{\"port\":", 0), 0u);  // keys in the given order
  return {static_cast<std::uint16_t>(v.at("port").as_int64()), std::string(v.at("session").as_string())};
}

std::string post_token(std::uint16_t port, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "refused";
  }
  std::string req = "POST /oauth/google/token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

// Waits until a wait on the current flow has taken its receiver.
void until_waiting(OauthState& state) {
  std::shared_ptr<OauthFlow> flow;
  if (auto g = state.mutex.lock()) flow = state.current;
  ASSERT_TRUE(flow);
  ASSERT_TRUE(korvel::testing::eventually([&] { return !flow->has_receiver(); })) << "the wait never took the receiver";
}

std::string failure(const CommandResult<std::string>& r) { return r ? "ok:" + r.value() : r.error().text; }

// Holds 127.0.0.1 (and optionally ::1) ports so that listen must skip them.
struct PortBlocker {
  std::vector<Socket> held;
  // Earlier flows' listeners close within one idle pass of their loop: retry for a while.
  bool hold(int family, std::uint16_t port) {
    return korvel::testing::eventually([&] { return try_hold(family, port); }, 5s);
  }
  bool try_hold(int family, std::uint16_t port) {
    Socket s = bind_listener(family, port);
    if (!s) return false;
    held.push_back(std::move(s));
    return true;
  }
};

}  // namespace

TEST(OauthCommands, ListenWaitDeliversTheToken) {
  OauthState state;
  auto l = listen_ok(state, "st-1");
  EXPECT_EQ(l.session.size(), 32u);
  auto wait = std::async(std::launch::async, [&] { return desktop_oauth_wait(state, l.session, 30); });
  EXPECT_EQ(post_token(l.port, "id_token=abc&state=st-1"), "HTTP/1.1 204 No Content");
  auto r = wait.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r.value(), R"({"id_token":"abc","state":"st-1"})");
  EXPECT_FALSE(state.current);  // a finished wait removes the flow
}

TEST(OauthCommands, SecondListenCancelsTheFirst) {
  OauthState state;
  auto first = listen_ok(state, "a");
  auto wait = std::async(std::launch::async, [&] { return desktop_oauth_wait(state, first.session, 30); });
  until_waiting(state);
  auto second = listen_ok(state, "b");
  EXPECT_EQ(failure(wait.get()), "cancelled");
  EXPECT_NE(first.session, second.session);
  EXPECT_EQ(failure(desktop_oauth_wait(state, first.session, 1)), "session_mismatch");
  EXPECT_EQ(failure(desktop_oauth_cancel(state, second.session)), "ok:null");
  EXPECT_EQ(failure(desktop_oauth_cancel(state, second.session)), "session_mismatch");
}

TEST(OauthCommands, WaitTimeouts) {
  EXPECT_EQ(wait_timeout(std::nullopt), 180s);
  EXPECT_EQ(wait_timeout(10000), 600s);
  EXPECT_EQ(wait_timeout(0), 0s);
  OauthState state;
  auto l = listen_ok(state, "st");
  EXPECT_EQ(failure(desktop_oauth_wait(state, l.session, 0)), "timeout");
  EXPECT_FALSE(state.current);
  // The listener stops once the flow is closed, within one pass of its loop.
  EXPECT_TRUE(korvel::testing::eventually([&] { return post_token(l.port, "id_token=abc&state=st") == "refused"; }))
      << "the listener outlived its flow";
}

TEST(OauthCommands, OutcomeDeliveredBeforeTheWaitIsReturnedEvenWithZeroTimeout) {
  OauthState state;
  auto l = listen_ok(state, "st");
  EXPECT_EQ(post_token(l.port, "error=access_denied&state=st"), "HTTP/1.1 204 No Content");
  EXPECT_EQ(failure(desktop_oauth_wait(state, l.session, 0)), "access_denied");
}

TEST(OauthCommands, TwoWaitsOnOneFlow) {
  OauthState state;
  auto l = listen_ok(state, "st");
  auto first = std::async(std::launch::async, [&] { return desktop_oauth_wait(state, l.session, 30); });
  until_waiting(state);
  auto second = desktop_oauth_wait(state, l.session, 30);
  EXPECT_EQ(failure(second), "session_mismatch");
  EXPECT_FALSE(state.current);  // the finished second wait removed the flow...
  EXPECT_EQ(post_token(l.port, "error=boom&state=st"), "HTTP/1.1 204 No Content");
  EXPECT_EQ(failure(first.get()), "oauth_error:boom");  // ...but the first still gets the outcome
}

TEST(OauthCommands, PortSelection) {
  OauthState state;
  {
    PortBlocker all;
    for (auto p : OAUTH_PORTS) ASSERT_TRUE(all.hold(AF_INET, p));
    EXPECT_EQ(failure(desktop_oauth_listen(state, "s")), "no_free_port");
    EXPECT_FALSE(state.current);
  }
  {
    PortBlocker some;
    ASSERT_TRUE(some.hold(AF_INET, OAUTH_PORTS[0]));
    // IPv4 taken on the first port, ::1 (where the machine has it) on the second: both are passed over.
    bool v6 = some.hold(AF_INET6, OAUTH_PORTS[1]);
    auto l = listen_ok(state, "s");
    EXPECT_EQ(l.port, v6 ? OAUTH_PORTS[2] : OAUTH_PORTS[1]);
    EXPECT_EQ(post_token(l.port, "id_token=t&state=s"), "HTTP/1.1 204 No Content");
    desktop_oauth_cancel(state, l.session);
  }
  {
    // Someone listens on ::1 at the first port: a browser resolving localhost to ::1 would hand the
    // token to them, so that port is passed over entirely.
    PortBlocker squatter;
    if (!squatter.hold(AF_INET6, OAUTH_PORTS[0])) GTEST_SKIP() << "no IPv6 loopback here";
    auto l = listen_ok(state, "s");
    EXPECT_EQ(l.port, OAUTH_PORTS[1]);
    desktop_oauth_cancel(state, l.session);
  }
}

TEST(OauthCommands, SessionIdentifiersDifferForTheSameState) {
  auto a = session_id("same"), b = session_id("same");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(OauthCommands, UnusableStateMutex) {
  OauthState state;
  try {
    auto g = state.mutex.lock();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(failure(desktop_oauth_listen(state, "s")), "oauth_state_unavailable");
  EXPECT_EQ(failure(desktop_oauth_wait(state, "s", 0)), "oauth_state_unavailable");
  EXPECT_EQ(failure(desktop_oauth_cancel(state, "s")), "oauth_state_unavailable");
}

// Exit shuts the sign-in state down: every wait ends at once with "cancelled", whether its flow is
// the current one, was taken out of the state by a second wait, or has unusable flags; a wait that
// comes after the shut-down does not block either.
TEST(OauthCommands, ShutDownEndsEveryWait) {
  struct Case {
    const char* name;
    bool second_wait;     // a second wait takes the flow out of the state first
    bool poisoned_flags;  // the flow's flags mutex is unusable
  } cases[] = {
      {"current flow", false, false},
      {"flow no longer current", true, false},
      {"flow with unusable flags", false, true},
  };
  for (const auto& c : cases) {
    OauthState state;
    auto l = listen_ok(state, "st");
    std::shared_ptr<OauthFlow> flow;
    if (auto g = state.mutex.lock()) flow = state.current;
    auto wait = std::async(std::launch::async, [&] { return desktop_oauth_wait(state, l.session, 600); });
    until_waiting(state);
    if (c.second_wait) {
      EXPECT_EQ(failure(desktop_oauth_wait(state, l.session, 600)), "session_mismatch") << c.name;
      EXPECT_FALSE(state.current) << c.name;
    }
    if (c.poisoned_flags) flow->poison_flags_for_test();
    state.shut_down();
    // A safety net far below the wait's own 600 s.
    ASSERT_EQ(wait.wait_for(60s), std::future_status::ready) << c.name << ": the wait outlived the shut-down";
    EXPECT_EQ(failure(wait.get()), "cancelled") << c.name;
    EXPECT_FALSE(state.current) << c.name;
    EXPECT_TRUE(flow->is_closed()) << c.name;
  }
  // A flow listened for after the shut-down (nothing does so at exit) cannot be waited for.
  OauthState state;
  state.shut_down();
  auto l = listen_ok(state, "st");
  EXPECT_EQ(failure(desktop_oauth_wait(state, l.session, 600)), "cancelled");
  desktop_oauth_cancel(state, l.session);
}
