// The callback server over real sockets on 127.0.0.1, with a raw client.
#include "oauth/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "testing/processes.hpp"

using namespace korvel::oauth;

namespace {

// Reads until the peer closes (or resets) the connection.
std::string read_all(int fd) {
  // recv gives 0 on an orderly close and -1 on a reset or error. Either ends the loop, so bytes
  // that arrived before a reset are still returned.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Binds a loopback port chosen by the kernel and runs accept_loop_with on its own thread, with a
// flow expecting state "good-state". TearDown closes the flow so the accept loop can return before
// join, so start must have run before any test body.
class CallbackServer : public ::testing::Test {
 protected:
  // Shared with the server thread; tests read what was delivered through take_receiver.
  std::shared_ptr<OauthFlow> flow;
  // Stays 0 until start reads back the port the kernel picked, since sin_port is left 0 by the
  // value-initialised address.
  std::uint16_t port = 0;
  std::thread loop;

  void SetUp() override { start(ServerOptions{}); }
  void start(ServerOptions options) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname fills in the port that bind chose, converted from network order.
    port = ntohs(a.sin_port);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The port given to the flow is the one Host and Origin must name: a Host with any other port
    // gets 403.
    flow = std::make_shared<OauthFlow>("sid", "good-state", port);
    std::vector<Socket> listeners;
    listeners.emplace_back(fd);
    // The listener vector is moved into the thread, which then owns the socket; SlowClients passes
    // a shorter request deadline through options.
    loop = std::thread(accept_loop_with, std::move(listeners), flow, options);
  }
  void TearDown() override {
    flow->close();
    loop.join();
  }

  int connect_client() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Sends the bytes and reads the whole response (the server closes after one).
  std::string exchange(const std::string& request) {
    // The write side is not shut down here, so the call relies on the server closing after its one
    // response for read_all to return.
    int fd = connect_client();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = read_all(fd);
    ::close(fd);
    return out;
  }

  // "localhost:<port>" is the Host form every accepted request in these tests uses.
  std::string host() const { return "localhost:" + std::to_string(port); }
  std::string post(const std::string& body, const std::string& extra = "") {
    // extra must end in its own CRLF, since it is placed just before Content-Length, which always
    // matches the body's byte count.
    return exchange("POST /oauth/google/token HTTP/1.1\r\nHost: " + host() + "\r\n" + extra +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

// Text up to the first CRLF; an empty response gives an empty line, because find returns npos.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
// The 4 skips the CRLFCRLF that ends the head.
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

}  // namespace

TEST_F(CallbackServer, ResponseTable) {
  const std::string h = "Host: " + host() + "\r\n";
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"GET /nope HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 404 Not Found", "Not found."},
      {"POST /oauth/google HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Method not allowed."},
      {"get /oauth/google HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 405 Method Not Allowed", "Method not allowed."},
      {"GET /oauth/google HTTP/2.0\r\n" + h + "\r\n", "HTTP/1.1 400 Bad Request", "Request rejected."},
      {"GET  /oauth/google?x=1   HTTP/1.0\r\n" + h + "\r\n", "HTTP/1.1 200 OK", std::string(SIGN_IN_PAGE)},
      {"GET /oauth/google HTTP/1.1 extra\r\n" + h + "\r\n", "HTTP/1.1 400 Bad Request", "Request rejected."},
      {"GET /oauth/google HTTP/1.1\r\n" + h + "Bad_Name: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "Request rejected."},
      {"GET /oauth/google HTTP/1.1\r\n" + h + "no colon\r\n\r\n", "HTTP/1.1 400 Bad Request", "Request rejected."},
      {"GET /oauth/google HTTP/1.1\r\n" + h + "Transfer-Encoding: identity\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Request rejected."},
      {"POST /oauth/google/token HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 400 Bad Request", "Request rejected."},
      {"POST /oauth/google/token HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Request rejected."},
      {"POST /oauth/google/token HTTP/1.1\r\n" + h + "Content-Length: 16385\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
       "Request rejected."},
      {"GET /oauth/google HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "Forbidden."},
      {"GET /oauth/google HTTP/1.1\r\n" + h + h + "\r\n", "HTTP/1.1 403 Forbidden", "Forbidden."},
      {"GET /oauth/google HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 403 Forbidden", "Forbidden."},
      {"GET /oauth/google HTTP/1.1\r\nHost: localhost:1\r\n\r\n", "HTTP/1.1 403 Forbidden", "Forbidden."},
      {"GET /oauth/google HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "Forbidden."},
      {"GET /oauth/google HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 200 OK",
       std::string(SIGN_IN_PAGE)},
      {"GET /oauth/google HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 200 OK",
       std::string(SIGN_IN_PAGE)},
      {"GET /oauth/google HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 200 OK",
       std::string(SIGN_IN_PAGE)},
      {"GET /oauth/google HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 200 OK",
       std::string(SIGN_IN_PAGE)},
      {"GET /oauth/google HTTP/1.1\r\n" + h, "HTTP/1.1 400 Bad Request", "Request rejected."},  // stream ends
  };
  for (const auto& c : cases) {
    // After sending, the write side is half-closed so the server sees end-of-stream. For the last
    // row, whose head never ends, that end gives 400 instead of a wait for the read time-out.
    int fd = connect_client();
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out = read_all(fd);
    ::close(fd);
    EXPECT_EQ(status_line(out), c.status) << c.request;
    EXPECT_EQ(body_of(out), c.body) << c.request;
  }
  // None of these requests delivered an outcome, so the flow stays open.
  EXPECT_FALSE(flow->is_closed());
}

TEST_F(CallbackServer, PageHeaders) {
  auto out = exchange("GET /oauth/google HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  // find + 2 keeps the CRLF of the last header but drops the blank line, so the expected text ends
  // in CRLF.
  std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(SIGN_IN_PAGE.size()) +
                      "\r\nConnection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                      "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                      "style-src 'unsafe-inline'; connect-src 'self'\r\n");
}

// The head limit is 8,192 bytes. The second request has its "\n\n" past byte 8,200, and LF alone
// is not taken as a line end, so the limit is reached first.
TEST_F(CallbackServer, HeadLimits) {
  // No head end within 8,192 bytes.
  auto big = "GET /oauth/google HTTP/1.1\r\nX: " + std::string(9000, 'a');
  EXPECT_EQ(status_line(exchange(big)), "HTTP/1.1 431 Request Header Fields Too Large");
  // Lines ended by LF alone never end the head: 431 once the limit is full.
  auto lf = "GET /oauth/google HTTP/1.1\nHost: " + host() + "\n" + std::string(8200, 'b') + "\n\n";
  EXPECT_EQ(status_line(exchange(lf)), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_F(CallbackServer, TooLongHeadIsAnsweredInFullThoughTheClientKeepsSending) {
  // The client sends far more than the head limit before it reads: the server must not reset the
  // connection on the unread bytes, which would discard its reply on the client's side.
  int fd = connect_client();
  // Each chunk is 31 bytes of request line and header name plus 16,384 'a's, 16,415 bytes, so four
  // come to 65,660, eight times the head limit.
  const std::string chunk = "GET /oauth/google HTTP/1.1\r\nX: " + std::string(16384, 'a');
  for (int i = 0; i < 4; ++i)
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
  std::string out = read_all(fd);
  ::close(fd);
  // Content-Length 17 is the length of "Request rejected.". The whole reply must arrive, not just
  // its status line.
  EXPECT_EQ(out,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 17\r\nConnection: close\r\n\r\nRequest rejected.");
}

TEST_F(CallbackServer, BodyOfExactlyTheLimitIsRead) {
  // 26 is the length of "state=good-state&id_token=", so the body is exactly 16,384 bytes, the
  // largest Content-Length that parse_head accepts.
  std::string body = "state=good-state&id_token=" + std::string(16384 - 26, 't');
  ASSERT_EQ(body.size(), 16384u);
  EXPECT_EQ(status_line(post(body)), "HTTP/1.1 204 No Content");
}

TEST_F(CallbackServer, SilentClientGets408) {
  // The client sends nothing and never closes, so read_all blocks until the server's read time-out
  // sends 408 and closes.
  int fd = connect_client();
  std::string out = read_all(fd);
  ::close(fd);
  EXPECT_EQ(status_line(out), "HTTP/1.1 408 Request Timeout");
}

TEST_F(CallbackServer, OriginRules) {
  const std::string body = "state=good-state&id_token=t";
  const std::string p = std::to_string(port);
  EXPECT_EQ(status_line(post(body, "Origin: null\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(post(body, "Origin: http://127.0.0.1:" + p + "\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(post(body, "Origin: http://localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n")),
            "HTTP/1.1 403 Forbidden");
  // Upper-case Host makes the canonical host the lower-case form.
  auto upper = exchange("POST /oauth/google/token HTTP/1.1\r\nHost: LOCALHOST:" + p + "\r\nOrigin: http://LOCALHOST:" +
                        p + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(status_line(upper), "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(flow->is_closed());
  EXPECT_EQ(status_line(post(body, "Origin: http://localhost:" + p + "\r\n")), "HTTP/1.1 204 No Content");
}

TEST_F(CallbackServer, WrongStateThenRightStateThenGone) {
  // A wrong state gets a reply but leaves the flow open, as the later delivery shows.
  EXPECT_EQ(body_of(post("state=bad&id_token=t")), "State mismatch.");
  // A connection accepted before the delivery (it connected first, so it is accepted first).
  int late = connect_client();
  std::string late_head = "POST /oauth/google/token HTTP/1.1\r\nHost: " + host() + "\r\n";
  ::send(late, late_head.data(), late_head.size(), MSG_NOSIGNAL);
  // The error pair makes the outcome the error string; the trailing "x", with no "=", does not
  // stop the parse.
  auto delivered = post("state=good-state&error=access_denied&x");
  EXPECT_EQ(status_line(delivered), "HTTP/1.1 204 No Content");
  EXPECT_TRUE(flow->is_closed());
  // 27 is the length of the body that follows (26 bytes of prefix plus "t"). The head was started
  // before the delivery, yet completing it after the flow closed gets 410.
  std::string rest = "Content-Length: 27\r\n\r\nstate=good-state&id_token=t";
  ::send(late, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string out = read_all(late);
  ::close(late);
  EXPECT_EQ(status_line(out), "HTTP/1.1 410 Gone");
  EXPECT_EQ(body_of(out), "Session closed.");
  auto rx = flow->take_receiver();
  OauthOutcome outcome;
  // A deadline of now does not wait: the outcome was queued when the delivery was made.
  ASSERT_EQ(rx->channel().receive(std::chrono::steady_clock::now(), outcome), OutcomeChannel::Recv::value);
  EXPECT_EQ(std::get<std::string>(outcome), "access_denied");
}

TEST_F(CallbackServer, BytesAfterTheBodyAreIgnoredAndBadFragmentRefused) {
  // A body without a state pair is refused as an invalid fragment, without closing the flow.
  EXPECT_EQ(body_of(post("id_token=t", "")), "Invalid fragment.");
  EXPECT_EQ(body_of(post("\xff\xfe")), "Invalid fragment.");
  std::string body = "state=good-state&id_token=tok";
  // Only Content-Length bytes are read, so "&state=again" is never parsed. Had it been, a second
  // state would make the fragment invalid, as in ParseFragment.
  auto out = exchange("POST /oauth/google/token HTTP/1.1\r\nHost: " + host() +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "&state=again");
  EXPECT_EQ(status_line(out), "HTTP/1.1 204 No Content");
  auto rx = flow->take_receiver();
  OauthOutcome got;
  ASSERT_EQ(rx->channel().receive(std::chrono::steady_clock::now(), got), OutcomeChannel::Recv::value);
  EXPECT_EQ(std::get<OauthCallback>(got).id_token, "tok");
}

namespace {

// Each entry under /proc/self/task is one thread of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

TEST_F(CallbackServer, SilentConnectionsEndWithTheirTimeouts) {
  // Measured after SetUp, so the count includes the accept loop thread.
  const std::size_t before = thread_count();
  std::vector<int> clients;
  // 200 silent clients are more than the server's connection cap.
  for (int i = 0; i < 200; ++i) clients.push_back(connect_client());
  // The silent clients the server took get their 408 after the 5-second read time-out; those past
  // the connection cap are closed at once without a reply. Every thread ends.
  int answered = 0;
  for (int fd : clients) {
    std::string out = read_all(fd);
    if (!out.empty()) {
      EXPECT_EQ(status_line(out), "HTTP/1.1 408 Request Timeout");
      ++answered;
    }
    ::close(fd);
  }
  // At least one connection was served and no more than the cap, so the rest were closed without a
  // reply.
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, kMaxConnections);
  // eventually waits for the count to drop back; EXPECT_EQ then reports the count if it never did,
  // or if it went below.
  korvel::testing::eventually([&] { return thread_count() <= before; });
  EXPECT_EQ(thread_count(), before);
}

// A 4,000 ms whole-request deadline is shorter than the 5-second read time-out, so a client that
// keeps sending is ended by the deadline, not by the read time-out.
class SlowClients : public CallbackServer {
 protected:
  static constexpr auto kDeadline = std::chrono::milliseconds(4000);
  void SetUp() override { start(ServerOptions{kDeadline}); }
};

TEST_F(SlowClients, DripFeedersEndAtTheDeadlineWhileARealCallbackGetsThrough) {
  using Clock = std::chrono::steady_clock;
  // This count includes the accept loop thread, which ends after the delivery, so the final count
  // is one lower.
  const std::size_t before = thread_count();
  const auto t0 = Clock::now();
  // The browser's post is accepted first; then 100 clients send one byte every 400 ms, each well
  // within the 5-second read time-out, so only the whole-request deadline ends them.
  int real = connect_client();
  const std::string body = "state=good-state&id_token=tok";
  const std::string first = "POST /oauth/google/token HTTP/1.1\r\nHost: " + host() + "\r\n";
  ::send(real, first.data(), first.size(), MSG_NOSIGNAL);
  struct Drip {
    int fd;
    std::string got;
    bool open = true;
    Clock::time_point closed;
  };
  std::vector<Drip> drips;
  for (int i = 0; i < 100; ++i) drips.push_back(Drip{connect_client(), {}, true, {}});
  std::size_t most_threads = 0;
  bool real_sent = false;
  // Set one second in the past so the first pass sends a drip byte at once.
  auto last_drip = Clock::now() - std::chrono::seconds(1);
  // The loop ends when every dripper is closed, with 60 seconds as the outer limit.
  for (std::size_t open = drips.size(); open > 0 && Clock::now() - t0 < std::chrono::seconds(60);) {
    most_threads = std::max(most_threads, thread_count());
    if (Clock::now() - last_drip >= std::chrono::milliseconds(400)) {
      last_drip = Clock::now();
      for (auto& d : drips)
        if (d.open) ::send(d.fd, "x", 1, MSG_NOSIGNAL);
      // The real post completes only about one second in, after at least two drip rounds, while
      // every slot is busy.
      if (!real_sent && Clock::now() - t0 >= std::chrono::milliseconds(1000)) {
        // In the middle of the flood the browser's post completes.
        const std::string rest = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(real, rest.data(), rest.size(), MSG_NOSIGNAL);
        real_sent = true;
      }
    }
    // poll waits at most 100 ms, so the 400 ms drip timing is checked often enough.
    std::vector<pollfd> fds;
    for (auto& d : drips)
      if (d.open) fds.push_back({d.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    for (const auto& p : fds) {
      if (!p.revents) continue;
      // find_if always finds a match, since every polled fd comes from drips.
      auto& d = *std::find_if(drips.begin(), drips.end(), [&](const Drip& x) { return x.fd == p.fd; });
      char buf[512];
      ssize_t n = ::recv(d.fd, buf, sizeof buf, MSG_DONTWAIT);
      // MSG_DONTWAIT keeps the read from blocking. EAGAIN and EINTR leave the client open, while
      // end-of-stream or any other error, such as a reset, counts as closed.
      if (n > 0) {
        d.got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        d.open = false;
        d.closed = Clock::now();
        ::close(d.fd);
        --open;
      }
    }
  }
  std::string reply = read_all(real);
  ::close(real);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 204 No Content");
  auto rx = flow->take_receiver();
  OauthOutcome got;
  ASSERT_EQ(rx->channel().receive(std::chrono::steady_clock::now(), got), OutcomeChannel::Recv::value);
  EXPECT_EQ(std::get<OauthCallback>(got).id_token, "tok");

  // The server holds at most its cap of connections, each on one thread, and closes the others at once.
  EXPECT_LE(most_threads, before + kMaxConnections);
  int served = 0;
  for (auto& d : drips) {
    EXPECT_FALSE(d.open) << "a drip-feeding client was never closed";
    if (d.open) {
      ::close(d.fd);
      continue;
    }
    // A dripper that got no bytes was past the cap and closed at once.
    if (d.got.empty()) continue;  // past the cap
    ++served;
    EXPECT_EQ(status_line(d.got), "HTTP/1.1 408 Request Timeout");
    // Each served dripper connected after t0, so its deadline, counted from its own start, cannot
    // end before t0 plus kDeadline.
    EXPECT_GE(d.closed - t0, kDeadline);
  }
  EXPECT_GE(served, 1);
  // The real post held one slot, so at most cap minus one drippers were served.
  EXPECT_LE(served, kMaxConnections - 1);
  // Every connection thread ends (and the accept loop too, the flow being closed by the delivery).
  korvel::testing::eventually([&] { return thread_count() < before; });
  EXPECT_EQ(thread_count(), before - 1);
}

TEST(ServerOptions, DeadlineDefaultsToTenSeconds) {
  // The default deadline is 10 seconds, twice the 5-second read time-out.
  EXPECT_EQ(ServerOptions{}.request_deadline, std::chrono::seconds(10));
}

TEST(AcceptLoop, EndsWhenTheFlowCloses) {
  // Port 0 here is only what the flow is built with; no request reaches this listener.
  auto flow = std::make_shared<OauthFlow>("s", "st", 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::vector<Socket> listeners;
  listeners.emplace_back(fd);
  std::thread loop(accept_loop, std::move(listeners), flow);
  // Cancelling makes accept_loop return; join would hang otherwise.
  flow->cancel();
  loop.join();  // returns within one idle pass
  // F_GETFD on a closed descriptor returns -1, so this shows the loop closed the listener it
  // owned.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the listener was closed
}

// parse_fragment gives either an int status or a pair of state and outcome. error=access_denied
// gives the bare string. error=server_error, here beside an id_token, gives it prefixed with
// "oauth_error:", so the error is chosen over the token. A second "#" ends the text, so the second
// state is not seen. Duplicate state or id_token, an empty or missing state or token, all give
// 400. A bad escape in state is kept literally, and trailing tabs and newlines are trimmed.
TEST(ParseFragment, Cases) {
  struct Case {
    std::string posted;
    int status;  // 0: parsed
    std::string state, outcome;
  } cases[] = {
      {"id_token=a.b.c&state=s1", 0, "s1", "token:a.b.c"},
      {"state=s1&id_token=a%2Bb+c", 0, "s1", "token:a+b c"},
      {"state=s1&error=access_denied", 0, "s1", "access_denied"},
      {"state=s1&error=server_error&id_token=x", 0, "s1", "oauth_error:server_error"},
      {"state=s1&id_token=t#&state=other", 0, "s1", "token:t"},  // a second "#" ends the query
      {"state=s1&id_token=t&state=s2", 400, "", ""},
      {"state=s1&id_token=t&id_token=u", 400, "", ""},
      {"state=&id_token=t", 400, "", ""},
      {"id_token=t", 400, "", ""},
      {"state=s1", 400, "", ""},
      {"state=s1&id_token=", 400, "", ""},
      {"&&state=s1&&id_token=t&other=1", 0, "s1", "token:t"},
      {"state=s%ZZ1&id_token=t", 0, "s%ZZ1", "token:t"},
      {"state=s1\t&id_token=t\n", 0, "s1", "token:t"},
  };
  for (const auto& c : cases) {
    auto r = parse_fragment(c.posted);
    if (c.status) {
      ASSERT_TRUE(std::holds_alternative<int>(r)) << c.posted;
      EXPECT_EQ(std::get<int>(r), c.status);
      continue;
    }
    ASSERT_FALSE(std::holds_alternative<int>(r)) << c.posted;
    const auto& [state, outcome] = std::get<0>(r);
    EXPECT_EQ(state, c.state) << c.posted;
    // A callback is shown as "token:" plus its id_token so both kinds of outcome compare as text.
    std::string got = std::holds_alternative<OauthCallback>(outcome) ? "token:" + std::get<OauthCallback>(outcome).id_token
                                                                     : std::get<std::string>(outcome);
    EXPECT_EQ(got, c.outcome) << c.posted;
  }
}

// States match only when length and every byte agree: an embedded NUL, a prefix or an empty string
// each make the comparison false.
TEST(SameState, ComparesLengthsAndBytes) {
  EXPECT_TRUE(same_state("abc", "abc"));
  EXPECT_FALSE(same_state("abc", "abd"));
  EXPECT_FALSE(same_state("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(same_state("abc", "ab"));
  EXPECT_FALSE(same_state("", "a"));
}
