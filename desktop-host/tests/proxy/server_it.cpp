// The loopback tool server over real HTTP on 127.0.0.1, with a handler that answers at once (or
// waits for the test's word), so only the server's own decisions are under test here.
#include "proxy/server.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fake_handler.hpp"
#include "testing/http_client.hpp"
#include "proxy/handle.hpp"

namespace korvel::proxy {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
using korvel::testing::Client;
using korvel::proxy::testing::FakeHandler;
using korvel::testing::fetch;
using korvel::testing::Header;

class ProxyServerTest : public ::testing::Test {
 protected:
  // Two threads run the server and the handler while the test thread blocks on futures and socket
  // reads.
  asio::thread_pool pool{2};
  fs::path base;
  // The handler's release channel lives on the same pool, so a hanging call is work the pool must
  // finish before join returns.
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>(pool.get_executor());

  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/korvel-proxy-XXXXXX";
    base = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // Releases first: a call still hanging in the FakeHandler keeps the pool busy, and join would
    // wait for it. A token sent when nobody waits is buffered by the channel.
    handler->release();
    pool.join();
    fs::remove_all(base);
  }

  ProxyServer start(const fs::path& run_dir, const ServerOptions& options = {}) {
    auto server = ProxyServer::start(pool.get_executor(), run_dir, handler, options);
    // The streamed error() is evaluated only when the expectation fails, so a successful start
    // never calls it.
    EXPECT_TRUE(server.has_value()) << server.error().message();
    return std::move(*server);
  }
  void shutdown(ProxyServer& server) {
    // shutdown() is a coroutine. co_spawn with use_future runs it on the pool, and get() blocks
    // the test thread until it finishes, rethrowing anything it threw.
    asio::co_spawn(pool, server.shutdown(), asio::use_future).get();
  }
  static std::string secret_of(const ProxyServer& server) {
    // Reads the file's bytes unchanged; the tests send exactly this text as the X-Korvel-Session
    // value.
    std::ifstream in(server.secret_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

using namespace std::chrono_literals;
constexpr auto GET = http::verb::get;
constexpr auto POST = http::verb::post;
// Far beyond every deadline under test: only a server that never acts reaches it.
constexpr auto safety = 10s;

// For example, error_body("not_found") gives {"error":{"code":"not_found"}}, the exact body the
// server is expected to send.
std::string error_body(std::string_view code) { return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}"; }

// The session header is checked before the route and the method, so an unknown path without it is
// 401, not 404. Paths match exactly: case counts, a trailing slash fails, and percent escapes are
// not decoded. The query is ignored, and an absolute-form target matches by its path.
TEST_F(ProxyServerTest, RoutesAndStatusesInTheirOrder) {
  auto server = start(base / "claude/run/s1");
  auto port = server.addr().port();
  std::string secret = secret_of(server);
  std::vector<Header> auth{{"X-Korvel-Session", secret}};
  struct Case {
    const char* what;
    http::verb method;
    std::string target;
    bool with_secret;
    unsigned status;
    // HEAD carries no body, so its case leaves this empty and only the status and Content-Type are
    // checked.
    std::string body;  // expected exactly, when not empty
  };
  const Case cases[] = {
      {"list", GET, "/v1/tools", true, 200, R"([{"name":"a"}])"},
      {"list with query", GET, "/v1/tools?x=1&y", true, 200, R"([{"name":"a"}])"},
      {"call", POST, "/v1/tool-calls", true, 200, R"({"size":2})"},
      {"no header", GET, "/v1/tools", false, 401, error_body("unauthorized")},
      {"unknown path, no header", POST, "/v1/nope", false, 401, error_body("unauthorized")},
      {"unknown path", POST, "/v1/nope", true, 404, error_body("not_found")},
      {"trailing slash", GET, "/v1/tools/", true, 404, error_body("not_found")},
      {"other case", GET, "/V1/tools", true, 404, error_body("not_found")},
      {"encoded", GET, "/v1/%74ools", true, 404, error_body("not_found")},
      {"root", GET, "/", true, 404, error_body("not_found")},
      {"absolute form", GET, "http://127.0.0.1/v1/tools?q", true, 200, R"([{"name":"a"}])"},
      {"GET tool-calls", GET, "/v1/tool-calls", true, 405, error_body("method_not_allowed")},
      {"POST tools", POST, "/v1/tools", true, 405, error_body("method_not_allowed")},
      {"HEAD tools", http::verb::head, "/v1/tools", true, 405, ""},
      {"PUT tool-calls", http::verb::put, "/v1/tool-calls", true, 405, error_body("method_not_allowed")},
      {"405 needs the header", GET, "/v1/tool-calls", false, 401, error_body("unauthorized")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // POSTs send "{}", so the one authorised call shows up in the handler as size 2.
    auto res = fetch(port, c.method, c.target, c.with_secret ? auth : std::vector<Header>{},
                     c.method == POST ? "{}" : "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body(), c.body);
    }
    // Every reply, errors and the HEAD reply included, is labelled JSON.
    EXPECT_EQ((*res)[http::field::content_type], "application/json");
  }
  EXPECT_EQ(handler->bodies().size(), 1u);  // only the one authorised call reached the handler
  shutdown(server);
}

// Whole replies byte for byte: the status line with its reason, the fields in the order they were set,
// the body; a HEAD reply ends after its head.
TEST_F(ProxyServerTest, RepliesOnTheWire) {
  auto server = start(base / "run");
  const std::string secret = secret_of(server);
  // Builds the expected reply text: status line, Content-Type, an optional Connection line,
  // Content-Length, a blank line, then the body unless head_only. A HEAD reply still states the
  // length of the body it leaves out. The HTTP/1.0 case expects no Connection field, since close
  // is that version's default.
  auto reply = [](const std::string& status, const std::string& connection, const std::string& body, bool head_only) {
    return status + "\r\nContent-Type: application/json\r\n" + connection + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + (head_only ? "" : body);
  };
  struct Case {
    const char* what;
    std::string sent;
    std::string expected;
  };
  const Case cases[] = {
      {"a list, closing",
       "GET /v1/tools HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Korvel-Session: " + secret + "\r\n\r\n",
       reply("HTTP/1.1 200 OK", "Connection: close\r\n", R"([{"name":"a"}])", false)},
      {"not found over HTTP/1.0", "GET /v1/nope HTTP/1.0\r\nX-Korvel-Session: " + secret + "\r\n\r\n",
       reply("HTTP/1.0 404 Not Found", "", error_body("not_found"), false)},
      {"unauthorized", "GET /v1/tools HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       reply("HTTP/1.1 401 Unauthorized", "Connection: close\r\n", error_body("unauthorized"), false)},
      {"HEAD gets the head only",
       "HEAD /v1/tools HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Korvel-Session: " + secret + "\r\n\r\n",
       reply("HTTP/1.1 405 Method Not Allowed", "Connection: close\r\n", error_body("method_not_allowed"), true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(server.addr().port());
    // Raw bytes are used so the exact request form (missing Host, HTTP/1.0, HEAD) reaches the
    // server unchanged.
    ASSERT_TRUE(client.send_raw(c.sent));
    ASSERT_TRUE(client.readable_within(safety));
    // Reading to the end works because every case ends with the server closing, through
    // Connection: close or HTTP/1.0.
    EXPECT_EQ(client.read_to_end(), c.expected);
  }
  shutdown(server);
}

// The header name matches in any case, but the value must equal the secret exactly, and the field
// must appear exactly once. Two correct copies are refused.
TEST_F(ProxyServerTest, SessionHeaderMustBeExactlyOneMatchingValue) {
  auto server = start(base / "run");
  auto port = server.addr().port();
  const std::string secret = secret_of(server);
  std::string changed = secret;
  // Swaps the 11th character for another one, keeping the length at 64: 'a' becomes 'b', and
  // anything else becomes 'a'.
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::vector<Header> headers;
    unsigned status;
  };
  const Case cases[] = {
      {"exact", {{"X-Korvel-Session", secret}}, 200},
      {"lower-case name", {{"x-korvel-session", secret}}, 200},
      {"twice, both right", {{"X-Korvel-Session", secret}, {"x-korvel-session", secret}}, 401},
      {"one character changed", {{"X-Korvel-Session", changed}}, 401},
      {"one character short", {{"X-Korvel-Session", secret.substr(1)}}, 401},
      {"one character added", {{"X-Korvel-Session", secret + "0"}}, 401},
      {"upper-case secret", {{"X-Korvel-Session", std::string(64, 'A')}}, 401},
      {"empty", {{"X-Korvel-Session", ""}}, 401},
      {"two values in one line", {{"X-Korvel-Session", secret + ", " + secret}}, 401},
      {"other header", {{"X-Korvel-Secret", secret}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = fetch(port, GET, "/v1/tools", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    // Only the refusals have a body checked here; the accepted cases come from the same handler as
    // the routing test.
    if (c.status == 401) {
      EXPECT_EQ(res->body(), error_body("unauthorized"));
    }
  }
  shutdown(server);
}

// The limit is inclusive: 266240 bytes is accepted and 266241 gets a 413 with no call to the
// handler.
TEST_F(ProxyServerTest, BodyLimitIs266240Bytes) {
  auto server = start(base / "run");
  auto port = server.addr().port();
  std::vector<Header> auth{{"X-Korvel-Session", secret_of(server)}};

  auto at_limit = fetch(port, POST, "/v1/tool-calls", auth, std::string(266'240, 'x'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->result_int(), 200u);
  EXPECT_EQ(at_limit->body(), R"({"size":266240})");

  auto over = fetch(port, POST, "/v1/tool-calls", auth, std::string(266'241, 'x'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->result_int(), 413u);
  EXPECT_EQ(over->body(), error_body("payload_too_large"));

  // Chunked, so the length is known only while reading: a chunk that passes the limit.
  Client chunked(port);
  // Each chunk is 0x20000 = 131072 bytes. After two chunks the body is 262144, still under 266240.
  // The third brings it to 393216, so the 413 can only come from counting while reading.
  chunked.send_raw("POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + auth[0].value +
                   "\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(0x20000, 'y') +
                   "\r\n20000\r\n" + std::string(0x20000, 'y') + "\r\n20000\r\n" + std::string(0x20000, 'y') +
                   "\r\n0\r\n\r\n");
  auto res = chunked.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 413u);
  EXPECT_EQ(res->body(), error_body("payload_too_large"));
  chunked.close();

  // A body that ends early (the peer stops sending) is not handed on.
  {
    Client early(port);
    // Declares 100 bytes, sends 5, then closes the socket.
    early.send_raw("POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + auth[0].value +
                   "\r\nContent-Length: 100\r\n\r\n{\"a\":");
    early.close();
  }
  // Both the oversized and the cut bodies never reached the handler; only the one at the limit.
  auto after = fetch(port, GET, "/v1/tools", auth);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result_int(), 200u);
  EXPECT_EQ(handler->bodies(), std::vector<std::size_t>{266'240});
  shutdown(server);
}

TEST_F(ProxyServerTest, KeepAliveCarriesManyRequests) {
  auto server = start(base / "run");
  std::vector<Header> auth{{"X-Korvel-Session", secret_of(server)}};
  Client c(server.addr().port());
  for (int i = 0; i < 20; ++i) {
    // Even turns POST a call and odd turns list the tools, so both routes share the one
    // connection.
    auto res = i % 2 ? c.request(GET, "/v1/tools", auth) : c.request(POST, "/v1/tool-calls", auth, "{}");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_TRUE(res->keep_alive());
  }
  // Error replies keep the connection too.
  auto res = c.request(GET, "/v1/nope", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 404u);
  res = c.request(GET, "/v1/tools", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  shutdown(server);
}

// Requests sent back to back in one write: each body ends exactly where its head says, so the bytes
// after it are the next request, whether the body came with the head's read or after it.
TEST_F(ProxyServerTest, PipelinedRequestsAreAnsweredInOrderWithTheirOwnBodies) {
  auto server = start(base / "run");
  const std::string secret = secret_of(server);
  auto post = [&](const std::string& body) {
    return "POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + secret +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Encodes the body as one chunk with a hexadecimal size line, for example 70000 as "11170", then
  // the terminating zero chunk.
  auto chunked = [&](const std::string& body) {
    std::ostringstream size;
    size << std::hex << body.size();
    return "POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + secret +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  const std::string list = "GET /v1/tools HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + secret + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string sent;
    std::vector<std::string> bodies;  // of the replies, in order
  };
  // The first case ends with an empty body, whose reply is size 0. The second has a 200000-byte
  // body followed by a 2-byte one. The third puts a chunked body between two bodies given by
  // Content-Length.
  const Case cases[] = {
      {"small bodies and a list", post("{}") + post("[1,2,3]") + list + post(""),
       {R"({"size":2})", R"({"size":7})", R"([{"name":"a"}])", R"({"size":0})"}},
      {"a body longer than one read, then a small one", post(std::string(200'000, 'a')) + post("{}"),
       {R"({"size":200000})", R"({"size":2})"}},
      {"chunked between known lengths", post("{}") + chunked(std::string(70'000, 'c')) + post(std::string(5, 'x')),
       {R"({"size":2})", R"({"size":70000})", R"({"size":5})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(server.addr().port());
    ASSERT_TRUE(client.send_raw(c.sent));
    for (const auto& body : c.bodies) {
      // Bounds each wait, so a server that stops answering fails the test instead of hanging it.
      ASSERT_TRUE(client.readable_within(safety));
      auto res = client.read_response();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), 200u);
      EXPECT_EQ(res->body(), body);
      EXPECT_TRUE(res->keep_alive());
    }
  }
  shutdown(server);
}

TEST_F(ProxyServerTest, UnreadBodyOrOversizedBodyClosesTheConnectionAfterTheReply) {
  auto server = start(base / "run");
  std::vector<Header> auth{{"X-Korvel-Session", secret_of(server)}};
  {
    Client c(server.addr().port());
    // The GET route never reads a body. The server cannot find where the next request starts, so
    // it replies with keep_alive false and then closes.
    auto res = c.request(GET, "/v1/tools", auth, "a body that is never read");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(server.addr().port());
    // 300000 bytes is over the limit. The 413 reply also ends the connection, because the rest of
    // the body was never read.
    auto res = c.request(POST, "/v1/tool-calls", auth, std::string(300'000, 'x'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 413u);
    EXPECT_FALSE(res->keep_alive());
  }
  shutdown(server);
}

TEST_F(ProxyServerTest, BadInputGetsACleanCloseAndOthersAreStillServed) {
  auto server = start(base / "run");
  auto port = server.addr().port();
  std::vector<Header> auth{{"X-Korvel-Session", secret_of(server)}};
  // In order: a request line with no method or target, an unknown HTTP version, a 100000-byte
  // field value, 100000 bytes with no line end, and control bytes. Each must end with the server
  // closing that connection.
  const std::string garbage[] = {
      "GARBAGE\r\n\r\n",
      "GET /v1/tools HTTP/9.9\r\n\r\n",
      "GET /v1/tools HTTP/1.1\r\nX-Korvel-Session: " + std::string(100'000, 'a') + "\r\n\r\n",
      std::string(100'000, 'G'),
      "\x01\x02\x03\r\n\r\n",
  };
  for (const auto& g : garbage) {
    Client c(port);
    c.send_raw(g);
    EXPECT_TRUE(c.closed_by_peer());
  }
  // The unfinished head never gets its blank line.
  Client slow(port);  // a head that never completes holds only its own connection
  slow.send_raw("GET /v1/tools HTTP/1.1\r\nX-Korv");
  auto res = fetch(port, GET, "/v1/tools", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  // The slow connection is checked only after shutdown, so it is the shutdown that closes it.
  shutdown(server);  // the unfinished head does not hold up shutdown
  EXPECT_TRUE(slow.closed_by_peer());
}

// Deadlines short enough for a test (the defaults are 10, 30 and 60 seconds).
ServerOptions quick_deadlines() {
  // All three deadlines at 300 ms, so each case ends well inside the 10 s safety bound.
  ServerOptions options;
  options.head_timeout = 300ms;
  options.body_timeout = 300ms;
  options.idle_timeout = 300ms;
  return options;
}

TEST_F(ProxyServerTest, DeadlinesCloseSilentSlowIdleAndStalledConnections) {
  // The cases cover no bytes at all (head deadline), a dripping head (head deadline), silence
  // after a reply (idle deadline) and a half-sent body (body deadline).
  auto server = start(base / "run", quick_deadlines());
  auto port = server.addr().port();
  const std::string secret = secret_of(server);
  struct Case {
    const char* what;
    std::string sent;
    bool drip;                       // sent one byte at a time, 20 ms apart
    std::optional<unsigned> status;  // the reply that comes before the close
  };
  const Case cases[] = {
      {"nothing sent", "", false, std::nullopt},
      {"a head that drips in", "GET /v1/tools HTTP/1.1\r\nX-Pad: " + std::string(500, 'a'), true, std::nullopt},
      {"idle after a reply", "GET /v1/tools HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + secret + "\r\n\r\n", false,
       200},
      {"a body that stops halfway",
       "POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + secret + "\r\nContent-Length: 100\r\n\r\n" +
           std::string(50, 'x'),
       false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    ASSERT_TRUE(client.connected());
    if (c.drip) {
      // sent counts the bytes written. The loop stops once the socket turns readable within a 20
      // ms wait. The dripping head is 531 bytes, so it would take over 10 s to finish; a close
      // while bytes still arrive shows the head deadline runs from the head's start and is not
      // reset by each byte.
      std::size_t sent = 0;
      while (sent < c.sent.size() && !client.readable_within(20ms)) client.send_raw(c.sent.substr(sent++, 1));
      EXPECT_LT(sent, c.sent.size());  // closed while the bytes still came
    } else {
      ASSERT_TRUE(client.send_raw(c.sent));
    }
    // A stalled body gets a 413 before the close. Silence after a reply closes without anything
    // new.
    if (c.status) {
      ASSERT_TRUE(client.readable_within(safety));
      auto res = client.read_response();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), *c.status);
    }
    EXPECT_TRUE(client.closed_within(safety));
  }
  // Only the idle case reached the handler, and it listed tools, which bodies() does not record.
  EXPECT_TRUE(handler->bodies().empty());  // the stalled body never reached the handler
  shutdown(server);
}

// A deadline shorter than the one before it on the same connection still holds at its own time (the
// other bounds here are far beyond the test's safety net).
TEST_F(ProxyServerTest, AShortDeadlineAfterALongerOneStillHolds) {
  const std::string cut_body_head = "Content-Length: 100\r\n\r\n" + std::string(50, 'x');
  struct Case {
    const char* what;
    ServerOptions options;
    bool cut_body;  // else a list request, then nothing
    unsigned status;
  };
  // Sets all three deadlines to 60 s, then lowers the one named by the member pointer. For
  // example, &ServerOptions::idle_timeout gives head 60 s, body 60 s, idle 300 ms.
  auto with = [](auto member, std::chrono::milliseconds value) {
    ServerOptions options;
    options.head_timeout = options.body_timeout = options.idle_timeout = 60s;
    options.*member = value;
    return options;
  };
  const Case cases[] = {
      {"idle after a long head bound", with(&ServerOptions::idle_timeout, 300ms), false, 200},
      {"a stalled body after a long head bound", with(&ServerOptions::body_timeout, 300ms), true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts a new server on the same run directory. This works only because the
    // previous shutdown removed its secret file.
    auto server = start(base / "run", c.options);
    const std::string secret = secret_of(server);
    Client client(server.addr().port());
    ASSERT_TRUE(client.send_raw(c.cut_body ? "POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + secret +
                                                 "\r\n" + cut_body_head
                                           : "GET /v1/tools HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + secret +
                                                 "\r\n\r\n"));
    ASSERT_TRUE(client.readable_within(safety));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    // The 10 s safety bound is far below 60 s, so this close can only come from the shorter
    // deadline armed after the 60 s one.
    EXPECT_TRUE(client.closed_within(safety));
    shutdown(server);
  }
}

// After a first reply the connection sits idle for 900 ms, three times the head deadline. The
// second request must still succeed, so the head deadline must not start while the connection
// waits idle.
TEST_F(ProxyServerTest, HeadDeadlineOfAKeptAliveConnectionStartsAtItsFirstByte) {
  ServerOptions options;
  options.head_timeout = 300ms;
  options.idle_timeout = 20s;
  auto server = start(base / "run", options);
  std::vector<Header> auth{{"X-Korvel-Session", secret_of(server)}};
  Client c(server.addr().port());
  ASSERT_TRUE(c.request(GET, "/v1/tools", auth));
  std::this_thread::sleep_for(900ms);  // idle for three head deadlines, well inside the idle one
  auto res = c.request(GET, "/v1/tools", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  shutdown(server);
}

TEST_F(ProxyServerTest, AtTheCapTheOldestConnectionWaitingForAHeadMakesRoom) {
  ServerOptions options;
  // The server allows three connections: busy, oldest_waiting and newer_waiting. session is the
  // fourth.
  options.max_connections = 3;
  auto server = start(base / "run", options);
  auto port = server.addr().port();
  std::vector<Header> auth{{"X-Korvel-Session", secret_of(server)}};
  Client busy(port);  // the oldest, but inside a request: never dropped
  ASSERT_TRUE(busy.send_raw("POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + auth[0].value +
                            "\r\nContent-Length: 4\r\n\r\nhang"));
  // Waits until busy is inside the handler, so it counts as mid-request and is not a candidate for
  // eviction.
  handler->wait_hanging();
  Client oldest_waiting(port);
  // A partial head with no blank line: this connection is waiting for a head and is older than
  // newer_waiting, which sends nothing.
  ASSERT_TRUE(oldest_waiting.send_raw("GET /v1/tools HTTP/1.1\r\nHost: x\r\n"));
  Client newer_waiting(port);

  Client session(port);  // one past the cap
  ASSERT_TRUE(session.send_request(GET, "/v1/tools", auth));
  ASSERT_TRUE(session.readable_within(safety));
  auto res = session.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  // The oldest connection still waiting for a head was closed to admit the fourth, while busy was
  // kept.
  EXPECT_TRUE(oldest_waiting.closed_within(safety));
  session.close();

  // newer_waiting survived the eviction and is now served normally.
  ASSERT_TRUE(newer_waiting.send_request(GET, "/v1/tools", auth));
  ASSERT_TRUE(newer_waiting.readable_within(safety));
  res = newer_waiting.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  // Only now does busy's call answer, with its own 200 on the connection that was never dropped.
  handler->release();
  ASSERT_TRUE(busy.readable_within(safety));
  res = busy.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  shutdown(server);
}

TEST_F(ProxyServerTest, ShutdownClosesAConnectionStillSendingItsBodyAtItsBound) {
  auto server = start(base / "run");  // the default body deadline (30 s) is far off
  Client c(server.addr().port());
  // Expect: 100-continue makes the server say 100 Continue before it reads the body. This fixes
  // the point at which the body phase has started.
  ASSERT_TRUE(c.send_raw("POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + secret_of(server) +
                         "\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  ASSERT_TRUE(c.readable_within(safety));
  auto go_on = c.read_response();  // from here on the server reads the body
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->result_int(), 100u);
  // Sends half of the declared 100 bytes and then stops, leaving the connection mid-body.
  ASSERT_TRUE(c.send_raw(std::string(50, 'x')));

  const auto started = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(pool, server.shutdown(), asio::use_future);
  EXPECT_TRUE(c.closed_within(safety));
  // The close must come within the shutdown bound plus 2 s of slack, not after the 30 s body
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, ProxyServer::shutdown_bound + 2s);
  done.get();
  // The secret file is removed when shutdown completes.
  EXPECT_FALSE(fs::exists(base / "run/secret"));
  EXPECT_TRUE(handler->bodies().empty());
}

TEST_F(ProxyServerTest, TwoSessionsHaveTheirOwnPortsAndSecrets) {
  // Two servers on one pool with separate run directories.
  auto one = start(base / "claude/run/a");
  auto two = start(base / "codex/run/b");
  EXPECT_NE(one.addr().port(), two.addr().port());
  EXPECT_EQ(one.url(), "http://127.0.0.1:" + std::to_string(one.addr().port()));
  EXPECT_EQ(one.addr().address().to_string(), "127.0.0.1");
  std::string s1 = secret_of(one), s2 = secret_of(two);
  EXPECT_NE(s1, s2);
  // Each server accepts only its own secret: s2 is refused on one's port, and s1 on two's.
  auto own = fetch(one.addr().port(), GET, "/v1/tools", {{"X-Korvel-Session", s1}});
  auto other = fetch(one.addr().port(), GET, "/v1/tools", {{"X-Korvel-Session", s2}});
  auto other2 = fetch(two.addr().port(), GET, "/v1/tools", {{"X-Korvel-Session", s1}});
  ASSERT_TRUE(own && other && other2);
  EXPECT_EQ(own->result_int(), 200u);
  EXPECT_EQ(other->result_int(), 401u);
  EXPECT_EQ(other2->result_int(), 401u);
  shutdown(one);
  shutdown(two);
}

TEST_F(ProxyServerTest, SecretFileFormatAndPermissions) {
  fs::path run = base / "claude/run/0b1e";
  auto server = start(run);
  EXPECT_EQ(server.secret_path(), run / "secret");
  std::string secret = secret_of(server);
  ASSERT_EQ(secret.size(), 64u);
  // 64 characters, all lowercase hexadecimal digits.
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(server.secret_path().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits: the file is readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each directory that start created on the way to the run directory is owner-only (0700). base
  // itself comes from mkdtemp.
  for (fs::path p : {base / "claude", base / "claude/run", run}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // A second server on the same run directory finds the file and fails, leaving the first one's file.
  auto again = ProxyServer::start(pool.get_executor(), run, handler);
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(secret_of(server), secret);
  shutdown(server);
  // Shutdown removes only the secret file.
  EXPECT_FALSE(fs::exists(run / "secret"));
  EXPECT_TRUE(fs::exists(run));  // the run directory is the actor's to remove
}

TEST_F(ProxyServerTest, ShutdownLetsARequestInProgressFinishAndClosesIdleConnections) {
  auto server = start(base / "run");
  auto port = server.addr().port();
  std::vector<Header> auth{{"X-Korvel-Session", secret_of(server)}};
  Client idle(port);
  ASSERT_TRUE(idle.request(GET, "/v1/tools", auth));
  Client busy(port);
  ASSERT_TRUE(busy.send_raw("POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + auth[0].value +
                            "\r\nContent-Length: 4\r\n\r\nhang"));
  handler->wait_hanging();

  // Shutdown runs on the pool while busy's call is still hanging.
  auto done = asio::co_spawn(pool, server.shutdown(), asio::use_future);
  // The idle connection is closed before the release, so shutdown does not wait for busy before
  // closing it.
  EXPECT_TRUE(idle.closed_by_peer());
  handler->release();
  auto res = busy.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  // The request in progress finishes, but its reply closes the connection.
  EXPECT_FALSE(res->keep_alive());
  done.get();
  EXPECT_FALSE(fs::exists(base / "run/secret"));
  // A fresh connection is refused because the listener is closed.
  EXPECT_FALSE(Client(port).connected());  // no longer accepting
}

TEST_F(ProxyServerTest, ShutdownAbortsAfterItsBoundAndStillRemovesTheSecret) {
  auto server = start(base / "run");
  auto port = server.addr().port();
  std::vector<Header> auth{{"X-Korvel-Session", secret_of(server)}};
  Client busy(port);
  ASSERT_TRUE(busy.send_raw("POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + auth[0].value +
                            "\r\nContent-Length: 4\r\n\r\nhang"));
  // busy is now mid-call, and nothing releases it before shutdown returns.
  handler->wait_hanging();
  shutdown(server);  // the request still waits: the serve task is aborted after the graceful bound
  // The abort still leaves the secret file removed and the port closed.
  EXPECT_FALSE(fs::exists(base / "run/secret"));
  EXPECT_FALSE(Client(port).connected());
  // The connection's own task was not aborted: its reply still comes once the handler answers.
  handler->release();
  // busy's reply comes after shutdown has returned.
  auto res = busy.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
}

TEST_F(ProxyServerTest, DestructionWithoutShutdownRemovesTheSecretAndStopsAccepting) {
  unsigned short port = 0;
  std::optional<Client> idle;
  {
    auto server = start(base / "run");
    port = server.addr().port();
    // The secret file exists for the server's whole life.
    ASSERT_TRUE(fs::exists(base / "run/secret"));
    idle.emplace(port);
    ASSERT_TRUE(idle->request(GET, "/v1/tools", {{"X-Korvel-Session", secret_of(server)}}));
    auto moved = std::move(server);  // the moved-from server owns nothing
    EXPECT_TRUE(fs::exists(base / "run/secret"));
  }
  // Leaving the scope removes the file even though shutdown was never called.
  EXPECT_FALSE(fs::exists(base / "run/secret"));
  EXPECT_TRUE(idle->closed_by_peer());  // idle keep-alive connections do not linger
  // The listener closes on the serve task's strand; poll until it refuses (bounded).
  bool refused = false;
  // At most 500 tries of 10 ms each, about 5 s.
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !Client(port).connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

TEST_F(ProxyServerTest, ClientThatLeavesWhileItsCallWaitsHurtsNoOne) {
  auto server = start(base / "run");
  auto port = server.addr().port();
  std::vector<Header> auth{{"X-Korvel-Session", secret_of(server)}};
  {
    // gone starts a hanging call and then closes its socket when the scope ends.
    Client gone(port);
    gone.send_raw("POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + auth[0].value +
                  "\r\nContent-Length: 4\r\n\r\nhang");
    handler->wait_hanging();
  }
  handler->release();  // its reply goes to a closed socket
  // A new call succeeds afterwards, so the reply written to the closed socket broke nothing for
  // other connections.
  auto res = fetch(port, POST, "/v1/tool-calls", auth, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  shutdown(server);
}

}  // namespace
}  // namespace korvel::proxy
