// TurnProxy behind a real ProxyServer over HTTP on 127.0.0.1, with a relay whose behaviour each
// tool name chooses: "echo" answers at once, "fail" answers with a failed outcome, "wait" waits for
// the test's word (and notes when its frame is destroyed), "stubborn" waits with cancellation turned
// off, noting when one is asked for: that is when its bound passed.
#include "relay/turn_proxy.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "testing/http_client.hpp"
#include "proxy/server.hpp"
#include "runtime/runtime.hpp"

namespace korvel::relay {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using korvel::testing::Client;
using korvel::testing::Header;
using korvel::testing::HttpResponse;
using namespace std::chrono_literals;

class TestRelay : public ToolRelay {
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // The stubborn relay's cancellation filter: lets nothing through, and counts what it stopped.
  struct NoteCancellation {
    TestRelay* r;
    asio::cancellation_type operator()(asio::cancellation_type type) const {
      if (type != asio::cancellation_type::none) {
        {
          std::lock_guard lock(r->mu_);
          ++r->cancelled_;
        }
        r->changed_.notify_all();
      }
      return asio::cancellation_type::none;
    }
  };

 public:
  explicit TestRelay(asio::any_io_executor ex) : gate_(ex, 64) {}

  asio::awaitable<ToolResult> relay(ToolCall call) override {
    struct Note {  // runs when the relay's frame goes, finished or abandoned
      TestRelay& r;
      ~Note() {
        --r.running_;
        ++r.finished_;
        r.changed_.notify_all();
      }
    };
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      max_running_ = std::max(max_running_, ++running_);
    }
    changed_.notify_all();
    Note note{*this};
    if (call.name == "fail") {
      bj::value r = bj::parse(R"({"error":{"code":"mcp_unavailable"},"detail":[1,2]})");
      co_return ToolResult(std::move(r), false);
    }
    if (call.name == "wait") co_await gate_.async_receive(asio::use_awaitable);
    if (call.name == "stubborn") {
      co_await asio::this_coro::reset_cancellation_state(NoteCancellation{this}, asio::disable_cancellation());
      co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    bj::object o;
    o["echo"] = json::read(call.arguments).value();
    co_return ToolResult(std::move(o), true);
  }

  void end_turn_calls(const boost::uuids::uuid& turn_id) override {
    {
      std::lock_guard lock(mu_);
      ended_turns_.push_back(turn_id);
    }
    changed_.notify_all();
  }
  // Blocks until the end of `n` turns has reached the relay.
  bool wait_ended(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return ended_turns_.size() >= n; });
  }
  std::vector<boost::uuids::uuid> ended_turns() {
    std::lock_guard lock(mu_);
    return ended_turns_;
  }

  void release() { gate_.try_send(boost::system::error_code{}); }
  // Blocks until `n` relay calls have begun (bounded by a generous time-out).
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
  }
  bool wait_finished(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return finished_ >= n; });
  }
  // Blocks until cancellation has been asked of `n` stubborn calls.
  bool wait_cancelled(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return cancelled_ >= n; });
  }
  std::vector<ToolCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int finished() const { return finished_; }
  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  Gate gate_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ToolCall> calls_;
  std::vector<boost::uuids::uuid> ended_turns_;
  int running_ = 0;
  int max_running_ = 0;
  int cancelled_ = 0;
  std::atomic<int> finished_{0};
};

class TurnProxyTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 3, .blocking_threads = 1}};
  fs::path run_dir;
  std::shared_ptr<TestRelay> relay = std::make_shared<TestRelay>(rt.executor());
  boost::uuids::uuid session_id = boost::uuids::random_generator()();
  std::shared_ptr<TurnProxy> proxy;
  std::optional<proxy::ProxyServer> server;
  std::string secret;

  void SetUp() override { start(30s); }
  void TearDown() override {
    for (int i = 0; i < 16; ++i) relay->release();
    if (server) asio::co_spawn(rt.executor(), server->shutdown(), asio::use_future).get();
    fs::remove_all(run_dir);
  }

  void start(runtime::Duration timeout) {
    if (server) asio::co_spawn(rt.executor(), server->shutdown(), asio::use_future).get();
    if (run_dir.empty()) {
      char tmpl[] = "/tmp/korvel-turn-XXXXXX";
      run_dir = ::mkdtemp(tmpl);
    }
    bj::array tools = bj::parse(R"([{"name":"echo","description":"d","input_schema":{}},{"name":"fail"},
        {"name":"wait"},{"name":"stubborn"},"not an object",{"name":7}])").as_array();
    proxy = TurnProxy::with_timeout(session_id, std::move(tools), relay, timeout);
    auto s = proxy::ProxyServer::start(rt.executor(), run_dir / "run", proxy);
    ASSERT_TRUE(s.has_value());
    server.emplace(std::move(*s));
    std::ifstream in(server->secret_path());
    secret.assign(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<Header> auth() const { return {{"X-Korvel-Session", secret}}; }
  unsigned short port() const { return server->addr().port(); }

  std::optional<HttpResponse> call(Client& c, std::string_view name, std::string_view call_id = "c-1",
                                   std::string args = "{}") {
    std::string body = R"({"arguments":)" + args + R"(,"call_id":")" + std::string(call_id) + R"(","name":")" +
                       std::string(name) + R"("})";
    return c.request(http::verb::post, "/v1/tool-calls", auth(), std::move(body));
  }
  std::optional<HttpResponse> call(std::string_view name, std::string_view call_id = "c-1", std::string args = "{}") {
    Client c(port());
    return call(c, name, call_id, std::move(args));
  }
  std::optional<HttpResponse> post(std::string body) {
    return korvel::testing::fetch(port(), http::verb::post, "/v1/tool-calls", auth(), std::move(body));
  }
  std::optional<HttpResponse> list() { return korvel::testing::fetch(port(), http::verb::get, "/v1/tools", auth()); }

  void begin() { proxy->begin_turn(boost::uuids::random_generator()()); }
};

std::string tool_error(std::string_view id, std::string_view code) {
  return R"({"call_id":")" + std::string(id) + R"(","is_error":true,"result":{"error":{"code":")" +
         std::string(code) + R"("}}})";
}
std::string http_error(std::string_view code) { return R"({"error":{"code":")" + std::string(code) + R"("}})"; }

void expect_reply(const std::optional<HttpResponse>& res, unsigned status, const std::string& body) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), status);
  EXPECT_EQ(res->body(), body);
}

TEST_F(TurnProxyTest, ToolListIsThePagesListInItsOrder) {
  auto res = list();
  expect_reply(res, 200,
               R"([{"description":"d","input_schema":{},"name":"echo"},{"name":"fail"},{"name":"wait"},)"
               R"({"name":"stubborn"},"not an object",{"name":7}])");
}

TEST_F(TurnProxyTest, SuccessfulCallCarriesTheCallAndTheTurn) {
  auto turn = boost::uuids::random_generator()();
  proxy->begin_turn(turn);
  expect_reply(call("echo", "c-0123", R"({"b":[1,2.5,"x"],"a":null})"), 200,
               R"({"call_id":"c-0123","is_error":false,"result":{"echo":{"a":null,"b":[1,2.5,"x"]}}})");
  auto calls = relay->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session_id, session_id);
  EXPECT_EQ(calls[0].turn_id, turn);
  EXPECT_EQ(calls[0].call_id, "c-0123");
  EXPECT_EQ(calls[0].name, "echo");
  EXPECT_EQ(calls[0].arguments, R"({"a":null,"b":[1,2.5,"x"]})");
}

TEST_F(TurnProxyTest, FailedRelayOutcomeIsPassedOnUnchanged) {
  begin();
  expect_reply(call("fail", "c-9"), 200,
               R"({"call_id":"c-9","is_error":true,"result":{"detail":[1,2],"error":{"code":"mcp_unavailable"}}})");
}

TEST_F(TurnProxyTest, FortyCallsPerTurnAndUnknownToolsCount) {
  begin();
  Client c(port());
  for (int i = 0; i < 39; ++i) {
    auto res = call(c, i % 2 ? "echo" : "nope", "c-" + std::to_string(i));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->result_int(), 200u);
    if (i % 2 == 0) {
      EXPECT_EQ(res->body(), tool_error("c-" + std::to_string(i), "not_found"));
    }
  }
  expect_reply(call(c, "echo", "c-39"), 200, R"({"call_id":"c-39","is_error":false,"result":{"echo":{}}})");
  expect_reply(call(c, "echo", "c-40"), 200, tool_error("c-40", "tool_execution_limit"));
  expect_reply(call(c, "nope", "c-41"), 200, tool_error("c-41", "tool_execution_limit"));
  EXPECT_EQ(proxy->active_turn()->calls, 40u);
  EXPECT_EQ(relay->calls().size(), 20u);  // unknown tools never reach the relay
  begin();
  expect_reply(call(c, "echo", "c-42"), 200, R"({"call_id":"c-42","is_error":false,"result":{"echo":{}}})");
  EXPECT_EQ(proxy->active_turn()->calls, 1u);
}

TEST_F(TurnProxyTest, NoActiveTurnBeforeTheFirstAndAfterTheEndEvenWhenSignedOut) {
  expect_reply(call("echo"), 409, http_error("no_active_turn"));
  begin();
  proxy->end_turn();
  expect_reply(call("echo"), 409, http_error("no_active_turn"));
  proxy->signed_out.store(true, std::memory_order_release);
  expect_reply(call("echo"), 409, http_error("no_active_turn"));
  EXPECT_TRUE(relay->calls().empty());
}

TEST_F(TurnProxyTest, SignedOutRefusesTheListAndCalls) {
  begin();
  proxy->signed_out.store(true, std::memory_order_release);
  expect_reply(list(), 401, http_error("signed_out"));
  expect_reply(call("echo", "c-5"), 200, tool_error("c-5", "signed_out"));
  EXPECT_EQ(proxy->active_turn()->calls, 1u);  // counted
  EXPECT_TRUE(relay->calls().empty());
}

TEST_F(TurnProxyTest, InvalidBodiesAreRefusedBeforeAnythingIsCounted) {
  begin();
  std::string deep_ok = std::string(126, '[') + std::string(126, ']');  // 127 levels with the body's own
  std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const std::string invalid[] = {
      R"({"call_id":"c","name":"echo","arguments":{},"extra":1})",
      R"({"call_id":"c","call_id":"d","name":"echo","arguments":{}})",
      R"({"call_id":"c","name":"echo","arguments":{},"name":"echo"})",
      R"({"call_id":"c","name":"echo","arguments":{}} x)",
      R"({"call_id":"c","name":"echo","arguments":{}}{})",
      R"({"call_id":"c","name":"echo"})",
      R"({"call_id":1,"name":"echo","arguments":{}})",
      R"({"call_id":"c","name":null,"arguments":{}})",
      R"(["c","echo"])",
      R"(["c","echo",{},1])",
      R"([1,"echo",{}])",
      R"("just a string")",
      "",
      "not json",
      "{\"call_id\":\"\xff\",\"name\":\"echo\",\"arguments\":{}}",
      R"({"call_id":"c","name":"echo","arguments":1e999})",
      R"({"call_id":"c","name":"echo","arguments":)" + too_deep + "}",
      R"({"call_id":"c","name":"echo","arguments":{}},)",
      R"({"call_id":"c","name":"echo","arguments":{},})",
      R"({"call_id":"c","name":"echo","arguments":[1,]})",
      R"({"call_id":"c","name":"echo","arguments":{"a":1,"a"}})",
      R"({"call_id":"c","name":"echo","arguments":"\ud800"})",
      R"({"call_id":"c" "name":"echo","arguments":{}})",
      R"({"call_id":"c","name":"echo","call_id":"c","arguments":{}})",
      R"(["c","echo",{}]])",
      R"(["c","echo",])",
      R"({"call_id":"c","name":"echo","arguments":01})",
      R"({"call_id":"c","name":"echo","arguments":{}})" + std::string("\f"),
  };
  for (const auto& body : invalid) {
    SCOPED_TRACE(body.substr(0, 80));
    expect_reply(post(body), 400, http_error("invalid_request"));
  }
  EXPECT_EQ(proxy->active_turn()->calls, 0u);

  const std::string valid[] = {
      R"(["c-a","echo",{"k":1}])",
      R"(  {"name":"echo","arguments":[1],"call_id":"c-b"}  )",
      R"({"call_id":"c-c","name":"echo","arguments":{"d":1,"d":2}})",  // the arguments' own objects
      R"({"call_id":"c-d","name":"echo","arguments":)" + deep_ok + "}",
      R"({"call_id":"c-e","name":"echo","arguments":null})",
      R"({"call\u005fid":"c-f","n\u0061me":"\u0065cho","arguments":"\ud83d\ude00"})",  // escaped keys and name
      "\t[ \"c-g\" ,\r\n\"echo\" , [ ] ]\n",
  };
  for (const auto& body : valid) {
    SCOPED_TRACE(body.substr(0, 80));
    auto res = post(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_NE(res->body().find(R"("is_error":false)"), std::string::npos) << res->body();
  }
  EXPECT_EQ(proxy->active_turn()->calls, 7u);
  EXPECT_EQ(relay->calls().front().call_id, "c-a");
  EXPECT_EQ(relay->calls().front().arguments, R"({"k":1})");
}

TEST_F(TurnProxyTest, ArgumentsLimitIs262144BytesOfCompactJson) {
  begin();
  auto args_of = [](std::size_t total) { return R"({"s":")" + std::string(total - 8, 'x') + R"("})"; };
  ASSERT_EQ(args_of(262'144).size(), 262'144u);
  auto at = call("echo", "c-at", args_of(262'144));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->result_int(), 200u);
  EXPECT_NE(at->body().find(R"("is_error":false)"), std::string::npos);
  expect_reply(call("echo", "c-over", args_of(262'145)), 200, tool_error("c-over", "invalid_arguments"));
  // White space in the request does not count: the measure is the compact form.
  std::string spaced = "{ \"s\" : \"" + std::string(262'136, 'x') + "\" }";
  auto res = call("echo", "c-spaced", spaced);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body().find(R"("is_error":false)"), std::string::npos);
  EXPECT_EQ(proxy->active_turn()->calls, 3u);
  EXPECT_EQ(relay->calls().size(), 2u);
}

// The limit applies to the arguments as the relay's writer writes them, not as the sidecar sent
// them: escapes that the writer does not use count as what they stand for, and an object that names
// a key twice counts only the member it keeps.
TEST_F(TurnProxyTest, ArgumentsAreMeasuredAsWrittenNotAsSent) {
  struct Case {
    std::string_view sent;  // a piece of a string, as sent
    std::size_t written;    // its length as the writer writes it
  } cases[] = {
      {R"(\u0001)", 6}, {R"(\u0041)", 1}, {R"(\/)", 1}, {R"(\")", 2}, {R"(\n)", 2},
      {R"(\u00e9)", 2}, {"\xc3\xa9", 2},  {R"(\ud83d\ude00)", 4}, {R"(\u005c)", 2},
  };
  constexpr std::size_t copies = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sent));
    // {"s":"<copies of the piece><x filling up>"}: 8 bytes around the string's contents.
    auto args_of = [&](std::size_t compact) {
      std::string text;
      for (std::size_t i = 0; i < copies; ++i) text += c.sent;
      return R"({"s":")" + text + std::string(compact - 8 - copies * c.written, 'x') + R"("})";
    };
    begin();
    auto at = call("echo", "c-at", args_of(262'144));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->result_int(), 200u);
    EXPECT_NE(at->body().find(R"("is_error":false)"), std::string::npos) << at->body().substr(0, 200);
    expect_reply(call("echo", "c-over", args_of(262'145)), 200, tool_error("c-over", "invalid_arguments"));
  }
  // Sent twice as long as the limit allows, kept once.
  begin();
  const std::string half(131'100, 'x');
  auto kept_once = call("echo", "c-dup", R"({"a":")" + half + R"(","a":")" + half + R"("})");
  ASSERT_TRUE(kept_once);
  EXPECT_NE(kept_once->body().find(R"("is_error":false)"), std::string::npos) << kept_once->body().substr(0, 200);
}

TEST_F(TurnProxyTest, TimeOutGivesToolTimeoutAndDestroysTheRelaysWait) {
  start(300ms);
  begin();
  expect_reply(call("wait", "c-t"), 200, tool_error("c-t", "tool_timeout"));
  EXPECT_EQ(relay->finished(), 1);  // the abandoned relay call ended before the reply was made
  // The lock was released: the next call runs.
  expect_reply(call("echo", "c-n"), 200, R"({"call_id":"c-n","is_error":false,"result":{"echo":{}}})");
}

// Every call gets its own bound, whatever came before it: calls that answered in time (their
// deadlines passed unused, or still ahead), a call that timed out, and calls that wait in turn.
TEST_F(TurnProxyTest, EachCallIsBoundAfterCallsThatAnsweredOrTimedOut) {
  start(300ms);
  begin();
  Client c(port());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    expect_reply(call(c, "echo", "c-a"), 200, R"({"call_id":"c-a","is_error":false,"result":{"echo":{}}})");
    expect_reply(call(c, "wait", "c-w"), 200, tool_error("c-w", "tool_timeout"));
    expect_reply(call(c, "wait", "c-x"), 200, tool_error("c-x", "tool_timeout"));
  }
  EXPECT_EQ(relay->finished(), 6);
}

// A call's deadline that passes unused while a later call waits does not cut the later call short:
// that one times out at its own deadline, which comes after its request was sent. (A timer never
// fires early, so the lower bound holds however loaded the machine is.)
TEST_F(TurnProxyTest, AnEarlierCallsDeadlineDoesNotCutALaterCallShort) {
  constexpr auto bound = 400ms;
  start(bound);
  begin();
  Client c(port());
  expect_reply(call(c, "echo", "c-b"), 200, R"({"call_id":"c-b","is_error":false,"result":{"echo":{}}})");
  // Scenario time, not a signal: the later call begins halfway to the echo's deadline.
  std::this_thread::sleep_for(bound / 2);
  const auto sent = runtime::Clock::now();
  expect_reply(call(c, "wait", "c-late"), 200, tool_error("c-late", "tool_timeout"));
  EXPECT_GE(runtime::Clock::now() - sent, bound);
}

TEST_F(TurnProxyTest, ToolListIsAnsweredWhileACallWaits) {
  begin();
  Client waiting(port());
  auto pending = std::async(std::launch::async, [&] { return call(waiting, "wait", "c-w"); });
  ASSERT_TRUE(relay->wait_started(1));
  auto res = list();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  relay->release();
  expect_reply(pending.get(), 200, R"({"call_id":"c-w","is_error":false,"result":{"echo":{}}})");
}

TEST_F(TurnProxyTest, CallsRunOneAtATimeAndTheSecondsBoundStartsAtTheLock) {
  constexpr auto bound = 300ms;
  start(bound);
  begin();
  // The first call holds the lock beyond its bound (its relay does not end on cancellation).
  Client one(port()), two(port());
  auto first = std::async(std::launch::async, [&] { return call(one, "stubborn", "c-1"); });
  ASSERT_TRUE(relay->wait_started(1));
  auto second = std::async(std::launch::async, [&] { return call(two, "wait", "c-2"); });
  // The first call's bound has passed; the second has waited on the lock about as long.
  ASSERT_TRUE(relay->wait_cancelled(1));
  EXPECT_EQ(relay->calls().size(), 1u);  // not relayed while the first holds the lock
  const auto freed = runtime::Clock::now();
  relay->release();
  expect_reply(first.get(), 200, tool_error("c-1", "tool_timeout"));
  // The second call's own bound starts only when it gets the lock, after the first was released: it
  // times out no earlier than a bound after that (a timer never fires early, however loaded the
  // machine is), not at once for the time it spent waiting.
  expect_reply(second.get(), 200, tool_error("c-2", "tool_timeout"));
  EXPECT_GE(runtime::Clock::now() - freed, bound);
  EXPECT_EQ(relay->calls().size(), 2u);
  EXPECT_EQ(relay->max_running(), 1);
}

// The relay runs in the request's own coroutine: what a relay does to its cancellation (the stubborn
// one turns it off), answered in time or not, and the cancellation of a timed-out call stay with that
// call, not with the connection's later requests.
TEST_F(TurnProxyTest, ARelayThatIgnoresCancellationLeavesTheConnectionsNextCallsBound) {
  start(300ms);
  begin();
  Client c(port());
  relay->release();  // taken by the next call at once: it answers in time
  expect_reply(call(c, "stubborn", "c-s1"), 200, R"({"call_id":"c-s1","is_error":false,"result":{"echo":{}}})");
  expect_reply(call(c, "wait", "c-w1"), 200, tool_error("c-w1", "tool_timeout"));
  auto late = std::async(std::launch::async, [&] { return call(c, "stubborn", "c-s2"); });
  ASSERT_TRUE(relay->wait_cancelled(1));  // its bound has passed
  relay->release();
  expect_reply(late.get(), 200, tool_error("c-s2", "tool_timeout"));
  expect_reply(call(c, "wait", "c-w2"), 200, tool_error("c-w2", "tool_timeout"));
  auto listed = c.request(http::verb::get, "/v1/tools", auth());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->result_int(), 200u);
  expect_reply(call(c, "echo", "c-e", R"({"k":[1]})"), 200,
               R"({"call_id":"c-e","is_error":false,"result":{"echo":{"k":[1]}}})");
  EXPECT_EQ(relay->finished(), 5);
}

TEST_F(TurnProxyTest, SameCallIdTwiceIsRelayedTwice) {
  begin();
  Client c(port());
  for (int i = 0; i < 2; ++i)
    expect_reply(call(c, "echo", "c-same"), 200, R"({"call_id":"c-same","is_error":false,"result":{"echo":{}}})");
  EXPECT_EQ(relay->calls().size(), 2u);
  EXPECT_EQ(proxy->active_turn()->calls, 2u);
}

TEST_F(TurnProxyTest, TheEndOfATurnReachesItsCallThatWaits) {
  auto turn = boost::uuids::random_generator()();
  proxy->begin_turn(turn);
  Client c(port());
  auto pending = std::async(std::launch::async, [&] { return call(c, "wait", "c-l"); });
  ASSERT_TRUE(relay->wait_started(1));
  proxy->end_turn();
  ASSERT_TRUE(relay->wait_ended(1));
  EXPECT_EQ(relay->ended_turns()[0], turn);
  // A relay that goes on waiting is left to: this one answers when the test lets it go.
  relay->release();
  expect_reply(pending.get(), 200, R"({"call_id":"c-l","is_error":false,"result":{"echo":{}}})");
  EXPECT_EQ(relay->calls()[0].turn_id, turn);
  EXPECT_FALSE(proxy->active_turn());
  // A turn whose calls have all had their replies, or a turn that admitted none, tells the relay
  // nothing when it ends.
  begin();
  expect_reply(call(c, "echo", "c-done"), 200, R"({"call_id":"c-done","is_error":false,"result":{"echo":{}}})");
  proxy->end_turn();
  begin();
  proxy->end_turn();
  proxy->end_turn();
  expect_reply(call(c, "echo", "c-late"), 409, http_error("no_active_turn"));
  EXPECT_EQ(relay->ended_turns().size(), 1u);
}

TEST_F(TurnProxyTest, PeerThatLeavesWhileItsCallWaitsLeavesTheProxyConsistent) {
  begin();
  {
    Client gone(port());
    std::string body = R"({"arguments":{},"call_id":"c-g","name":"wait"})";
    gone.send_raw("POST /v1/tool-calls HTTP/1.1\r\nHost: x\r\nX-Korvel-Session: " + secret +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(relay->wait_started(1));
  }
  relay->release();
  ASSERT_TRUE(relay->wait_finished(1));
  expect_reply(call("echo", "c-after"), 200, R"({"call_id":"c-after","is_error":false,"result":{"echo":{}}})");
  EXPECT_EQ(proxy->active_turn()->calls, 2u);
}

// Many connections at once, turns opening and closing, sign-out midway: every reply is one that the
// proxy defines, the count never passes the limit, and calls never overlap. Meant for the TSan build too.
TEST_F(TurnProxyTest, ConcurrentCallsTurnsAndSignOut) {
  begin();
  std::atomic<bool> stop{false};
  std::thread turns([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 3 == 2) {
        proxy->end_turn();
      } else {
        begin();
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      Client c(port());
      for (int i = 0; i < 40; ++i) {
        if (t == 0 && i == 20) proxy->signed_out.store(true, std::memory_order_release);
        auto res = i % 5 == 0 ? c.request(http::verb::get, "/v1/tools", auth()) : call(c, "echo", "c-x");
        if (!res) {
          ++bad;
          return;
        }
        auto s = res->result_int();
        if (s != 200 && s != 409 && s != 401) ++bad;
        auto active = proxy->active_turn();
        if (active && active->calls > TurnProxy::max_calls_per_turn) ++bad;
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  turns.join();
  EXPECT_EQ(bad, 0);
  EXPECT_LE(relay->max_running(), 1);  // zero when every call met a closed window or the sign-out
  expect_reply(list(), 401, http_error("signed_out"));
}

}  // namespace
}  // namespace korvel::relay
