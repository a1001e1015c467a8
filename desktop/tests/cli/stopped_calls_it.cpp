// Tool calls of a stopped turn, through a real host, the real korvel-mcp, the fake CLIs and the page's
// relay: whichever way the turn ends, its call that waits for the page ends with it, so the agent's
// next call runs at once, and the page's late answer to the stopped call is stale.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/string_generator.hpp>

#include <boost/uuid/random_generator.hpp>

#include "cli/webview_relay.hpp"
#include "host/support.hpp"
#include "proxy/server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace korvel::host::testing {
namespace {

using cli::PendingCalls;

const std::string kStale = R"({"code":"stale_call","message":"no such pending tool call"})";

// The page: records each "cli://tool-call" and, unless it holds them (Run/Decline shown, no click),
// answers it at once with {"echo":<arguments>} through the page command's own function.
class Page {
 public:
  explicit Page(std::shared_ptr<PendingCalls> pending) : pending_(std::move(pending)) {}

  cli::WebviewRelay::Emit emit() {
    return [this](std::string_view, std::string payload) {
      bj::object call = bj::parse(payload).as_object();
      bool hold = false;
      {
        std::lock_guard lock(mu_);
        hold = calls_.size() >= held_from_;
        calls_.push_back(call);
      }
      changed_.notify_all();
      if (!hold) answer(call);
      return true;
    };
  }
  // Holds the calls from the n-th one on (0: every call, none: no call).
  void hold_from(std::size_t n) {
    std::lock_guard lock(mu_);
    held_from_ = n;
  }
  shell::Outcome answer(const bj::object& call) {
    bj::object result;
    result["echo"] = call.at("arguments");
    auto turn = boost::uuids::string_generator()(std::string(call.at("turnId").as_string()));
    return cli::answer_tool_call(*pending_, turn, std::string(call.at("callId").as_string()), true,
                                 std::move(result));
  }
  // The n-th call the page was given (waits for it).
  std::optional<bj::object> call(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 60s, [&] { return calls_.size() > n; })) return std::nullopt;
    return calls_[n];
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  std::shared_ptr<PendingCalls> pending_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<bj::object> calls_;
  std::size_t held_from_ = 0;
};

class StoppedCallsTest : public HostTest {
 protected:
  std::shared_ptr<PendingCalls> pending_ = std::make_shared<PendingCalls>();
  Page page_{pending_};

  void make_page_host(runtime::EnvList extra) {
    auto relay = std::make_shared<cli::WebviewRelay>(page_.emit(), pending_);
    auto [host, rx] = CliHost::create(config(), relay, std::move(extra), rt_.executor());
    host_.emplace(std::move(host));
    envelopes_.emplace(std::move(rx));
  }

  // Sends a turn whose tool call the page holds, and waits until the call is on the page.
  bj::object held_call(const boost::uuids::uuid& id, std::size_t nth = 0) {
    send_ok(id, "call the tool");
    auto call = page_.call(nth);
    EXPECT_TRUE(call) << "the call never reached the page";
    return call.value_or(bj::object{});
  }

  // Stops the turn and checks that it ended interrupted and that its call left PendingCalls.
  void stop_and_expect_interrupted(const boost::uuids::uuid& id) {
    interrupt(id);
    auto rest = until_turn_done();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(turn_done(rest.back())->error, std::optional<std::string>("interrupted"));
    EXPECT_TRUE(eventually([&] { return pending_->size() == 0; }, 10s)) << "the stopped call still waits";
  }

  // A next turn whose call the page answers at once ends soon after its send, with the answer.
  void expect_prompt_next_turn(const boost::uuids::uuid& id) {
    page_.hold_from(SIZE_MAX);
    const std::size_t before = page_.count();
    const auto sent = std::chrono::steady_clock::now();
    send_ok(id, "again");
    auto events = until_turn_done();
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(turn_done(events.back())->error, std::nullopt) << testing_kinds(events);
    // The call's own bound is 30 s: a call held up behind the stopped one takes far longer.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(page_.count(), before + 1);
    bool echoed = false;
    for (const auto& e : events) {
      const auto* b = std::get_if<HostEvent::Bridge>(&e.event.value);
      const auto* r = b ? std::get_if<event::ToolResult>(&b->event) : nullptr;
      if (r) echoed = !r->is_error && r->output.find("pong") != std::string::npos;
    }
    EXPECT_TRUE(echoed) << "the next turn's call did not get the page's answer";
  }

  static std::string testing_kinds(const std::vector<Envelope>& es) {
    std::string out;
    for (const auto& k : kinds(es)) out += k + " ";
    return out;
  }
};

struct StopWay {
  const char* name;
  Provider provider;
  const char* claude_script;
  const char* codex_script;
};

// The three ways a turn with a waiting call is stopped: Claude Code ends the turn itself, Claude Code
// ignores the stop and is killed at the session's bound, Codex is killed by the stop.
const StopWay kStopWays[] = {
    {"ClaudeTakesTheStop", Provider::Claude,
     "turn\ninit tools=@mcp\nmcp-call echo {\"text\":\"ping\"}\nresult\n"
     "turn\ninit tools=@mcp\nmcp-call echo {\"text\":\"pong\"}\nresult\n",
     ""},
    {"ClaudeIgnoresTheStop", Provider::Claude,
     "process\nturn\nignore-interrupts\ninit tools=@mcp\nmcp-call echo {\"text\":\"ping\"}\nresult\n"
     "process\nturn\ninit tools=@mcp\nmcp-call echo {\"text\":\"pong\"}\nresult\n",
     ""},
    {"CodexIsKilled", Provider::Codex, "",
     "turn\nthread\nstarted\nmcp-call echo {\"text\":\"ping\"}\nmessage done\ncompleted\n"
     "turn\nthread\nstarted\nmcp-call echo {\"text\":\"pong\"}\nmessage done\ncompleted\n"},
};

void PrintTo(const StopWay& way, std::ostream* os) { *os << way.name; }

class StopWays : public StoppedCallsTest, public ::testing::WithParamInterface<StopWay> {};

TEST_P(StopWays, NextTurnsCallRunsAtOnceAndTheStoppedCallsAnswerIsStale) {
  ASSERT_TRUE(fs::exists(shim_path())) << "build the korvel-mcp target first";
  const StopWay& way = GetParam();
  make_page_host(env(way.claude_script, way.codex_script));
  auto id = open_ok(way.provider);
  bj::object stopped = held_call(id);
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_interrupted(id));
  EXPECT_EQ(page_.answer(stopped).json, kStale);

  ASSERT_NO_FATAL_FAILURE(expect_prompt_next_turn(id));
  EXPECT_FALSE(host_->sessions().at(id).proxy->active_turn());
}

INSTANTIATE_TEST_SUITE_P(Stop, StopWays, ::testing::ValuesIn(kStopWays),
                         [](const auto& info) { return std::string(info.param.name); });

// Forty calls in one turn, the last one held, then a stop: the next turn counts afresh, so its first
// call is admitted, and runs at once.
TEST_F(StoppedCallsTest, StopAfterFortyCallsLeavesTheNextTurnAFreshCount) {
  std::string script = "turn\ninit tools=@mcp\n";
  for (int i = 0; i < 40; ++i) script += "mcp-call echo {\"text\":\"c" + std::to_string(i) + "\"}\n";
  script += "result\nturn\ninit tools=@mcp\nmcp-call echo {\"text\":\"pong\"}\nresult\n";
  make_page_host(env(script));
  auto id = open_ok(Provider::Claude);
  page_.hold_from(39);  // the first 39 are answered at once
  send_ok(id, "forty calls");
  ASSERT_TRUE(page_.call(39));
  auto turn_proxy = host_->sessions().at(id).proxy;
  ASSERT_EQ(turn_proxy->active_turn()->calls, relay::TurnProxy::max_calls_per_turn);
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_interrupted(id));
  ASSERT_NO_FATAL_FAILURE(expect_prompt_next_turn(id));
}

// A session closed while the page holds a call, alone or together with a stop: the close ends the
// call, so the tool server's shutdown need not cut it off, and nothing is left running or waiting
// (and, under ASan, nothing leaks).
class CloseDuringAHeldCall : public StoppedCallsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseDuringAHeldCall, EndsTheCall) {
  make_page_host(env("turn\ninit tools=@mcp\nmcp-call echo {\"text\":\"ping\"}\nresult\n"));
  auto id = open_ok(Provider::Claude);
  bj::object held = held_call(id);
  if (GetParam()) interrupt(id);
  close(id);
  finish();
  EXPECT_EQ(pending_->size(), 0u);
  EXPECT_EQ(page_.answer(held).json, kStale);
}

INSTANTIATE_TEST_SUITE_P(Close, CloseDuringAHeldCall, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithAStop" : "Alone"); });

// The page's answer and the turn's end at the same moment, over the tool server and the page's relay:
// exactly one of them wins, and both sides see that one. Either the agent gets the answer and the page
// {}, or the agent gets "mcp_unavailable" and the page "stale_call". A turn that ends while its call
// is still on its way in refuses or ends that call at once.
TEST(StoppedCallRaceTest, AnswerAndTurnEndAtOnceHaveOneOutcome) {
  namespace http = boost::beast::http;
  runtime::Runtime rt{runtime::RuntimeOptions{3, 1}};
  auto pending = std::make_shared<PendingCalls>();
  Page page(pending);
  auto relay = std::make_shared<cli::WebviewRelay>(page.emit(), pending);
  bj::array tools;
  tools.push_back(bj::object{{"name", "echo"}});
  auto proxy = relay::TurnProxy::with_timeout(boost::uuids::random_generator()(), std::move(tools), relay, 30s);
  korvel::testing::TempDir dir;
  auto server = proxy::ProxyServer::start(rt.executor(), dir.path() / "run", proxy);
  ASSERT_TRUE(server.has_value());
  std::ifstream in(server->secret_path());
  const std::vector<korvel::testing::Header> auth{{"X-Korvel-Session", std::string(std::istreambuf_iterator<char>(in), {})}};
  korvel::testing::Client client(server->addr().port());

  const std::string answered = R"("is_error":false,"result":{"echo":{"n":)";
  const std::string ended = R"("is_error":true,"result":{"error":{"code":"mcp_unavailable"}}})";
  int answers_won = 0, ends_won = 0;
  std::size_t on_page = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string call_id = "c-" + std::to_string(i);
    proxy->begin_turn(boost::uuids::random_generator()());
    auto reply = std::async(std::launch::async, [&] {
      std::string body = R"({"arguments":{"n":)" + std::to_string(i) + R"(},"call_id":")" + call_id + R"(","name":"echo"})";
      return client.request(http::verb::post, "/v1/tool-calls", auth, std::move(body));
    });
    if (i % 4 == 3) {
      // The turn ends while the call may still be on its way in.
      proxy->end_turn();
      auto res = reply.get();
      ASSERT_TRUE(res);
      if (res->result_int() == 200) EXPECT_NE(res->body().find(ended), std::string::npos) << res->body();
      else EXPECT_EQ(res->body(), R"({"error":{"code":"no_active_turn"}})");
      on_page = page.count();
      continue;
    }
    auto call = page.call(on_page++);
    ASSERT_TRUE(call);
    std::atomic<bool> go{false};
    shell::Outcome outcome;
    std::thread answering([&] {
      while (!go) std::this_thread::yield();
      outcome = page.answer(*call);
    });
    go = true;
    proxy->end_turn();
    answering.join();
    auto res = reply.get();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->result_int(), 200u);
    if (outcome.ok) {
      ++answers_won;
      EXPECT_EQ(outcome.json, "{}");
      EXPECT_NE(res->body().find(answered + std::to_string(i) + "}}"), std::string::npos) << res->body();
    } else {
      ++ends_won;
      EXPECT_EQ(outcome.json, kStale);
      EXPECT_NE(res->body().find(ended), std::string::npos) << res->body();
    }
  }
  RecordProperty("answers_won", answers_won);
  EXPECT_EQ(answers_won + ends_won, 150);
  EXPECT_EQ(pending->size(), 0u);
  boost::asio::co_spawn(rt.executor(), server->shutdown(), boost::asio::use_future).get();
}

}  // namespace
}  // namespace korvel::host::testing
