// The host client against a real loopback host in the test: listing and its cache, call outcomes,
// the arguments limit, the call bound, call ids, and the secret file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "common/json.hpp"
#include "host_client.hpp"
#include "testing/test_host.hpp"

namespace korvel::mcp::host_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvel::testing::json_reply;
using korvel::testing::Reply;
using korvel::testing::Seen;
using korvel::testing::TestHost;

// Runs one operation of the client to its end on a fresh run time.
template <typename T>
T finish(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  // The handler rethrows an escaped exception so that it leaves io.run() and fails the test,
  // instead of leaving out empty.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  // restart is needed because an earlier finish left the context stopped. Without it, the second
  // operation of a test would return at once with nothing done.
  io.restart();
  io.run();
  return std::move(*out);
}

// Pairs a run time with a client built on it. The one bound is passed for both duration fields of
// HostConfig. The secret defaults to "k", which the tests then expect in the session header.
struct Client {
  asio::io_context io;
  HostClient client;
  explicit Client(std::string url, std::chrono::milliseconds bound = 30s, std::string secret = "k")
      : client(io.get_executor(), HostConfig{std::move(url), std::move(secret), bound, bound}) {}
  auto list() { return finish(io, client.list_tools()); }
  ToolCallResponse call(std::string name, bj::object args = {}) {
    return finish(io, client.call_tool(std::move(name), json::to_text(args)));
  }
};

// Renders an outcome as "ok " or "error " followed by the compact result, so a whole outcome
// compares as one string.
std::string text(const ToolCallResponse& r) {
  return std::string(r.is_error ? "error " : "ok ") + json::to_text(r.result);
}
// Sent as it is; the host then closes the connection.
Reply raw(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}
// The text of an error outcome that carries only a code; code_error("tool_timeout") gives error
// {"error":{"code":"tool_timeout"}}.
std::string code_error(const std::string& code) { return R"(error {"error":{"code":")" + code + R"("}})"; }

// Accepted bodies are a bare array, or an object with a "tools" array whose other members are
// ignored; input_schema may be null. Refused are a non-array tools member, tools missing
// description or input_schema, trailing text, an empty body, and any status but 200 (201, 204,
// 302, 401).
TEST(HostList, ShapesOfTheReply) {
  const std::string tool = korvel::testing::tool_json("echo");
  struct Case {
    unsigned status;
    std::string body;
    int tools;  // -1: the listing fails
  } cases[] = {
      {200, "[" + tool + "]", 1},
      {200, R"({"tools":[)" + tool + "," + korvel::testing::tool_json("b") + R"(],"next":1})", 2},
      {200, R"([{"name":"n","description":"d","input_schema":null}])", 1},
      {200, "[]", 0},
      {200, R"({"tools":{}})", -1},
      {200, R"({"items":[]})", -1},
      {200, R"("tools")", -1},
      {200, "[" + tool + R"(,{"name":"x","input_schema":{}}])", -1},
      {200, "[" + tool + R"(,{"name":"x","description":"d"}])", -1},
      {200, "[" + tool + "] x", -1},
      {200, "", -1},
      {201, "[" + tool + "]", -1},
      {204, "", -1},
      {302, "[" + tool + "]", -1},
      {401, R"({"error":{"code":"signed_out"}})", -1},
  };
  for (const auto& c : cases) {
    // A fresh host and client for each case keeps one case's cached listing out of the next.
    TestHost host([&](const Seen&) { return json_reply(c.status, c.body); });
    Client client(host.url());
    auto tools = client.list();
    EXPECT_EQ(tools ? static_cast<int>(tools->size()) : -1, c.tools) << c.status << " " << c.body;
    EXPECT_EQ(host.count(), 1u);
  }
}

// The second listing is served from the cache, so the host still counts one GET.
TEST(HostList, KeptAfterTheFirstSuccess) {
  TestHost host([](const Seen&) { return json_reply(200, "[]"); });
  Client client(host.url());
  ASSERT_TRUE(client.list());
  auto again = client.list();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(host.count(), 1u);
  auto seen = host.seen();
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/tools");
  EXPECT_EQ(seen[0].session, std::vector<std::string>{"k"});
}

// Both listings are spawned before run, so the second starts while the first's 300 ms request is
// in flight. They must share that one request, and both must see its one tool.
TEST(HostList, OverlappingListingsMakeOneRequest) {
  TestHost host([](const Seen&) {
    Reply r = json_reply(200, "[" + korvel::testing::tool_json("echo") + "]");
    r.delay = 300ms;
    return r;
  });
  Client client(host.url());
  int listed = 0;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(client.io, client.client.list_tools(), [&](std::exception_ptr, auto tools) {
      if (tools && tools->size() == 1) ++listed;
    });
  client.io.run();
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(host.count(), 1u);
}

// With a 200 ms bound, a host that never answers and one that answers after 5 s both fail the
// listing. Each host is reached exactly once.
TEST(HostList, BoundCoversAHostThatNeverAnswers) {
  for (bool never : {true, false}) {
    TestHost host([&](const Seen&) {
      Reply r = json_reply(200, "[" + korvel::testing::tool_json("echo") + "]");
      r.never = never;
      r.delay = 5s;
      return r;
    });
    Client client(host.url(), 200ms);
    EXPECT_FALSE(client.list()) << never;
    EXPECT_EQ(host.count(), 1u);
  }
}

// Success needs status 200 and an object with exactly one boolean is_error and one result. A
// repeated key at that level, trailing text or a non-object body gives host_unavailable, while
// repeated keys inside result resolve to the last. A non-200 reply whose error.code is a string
// passes that code alone, and any other non-200 gives host_error. Numbers are re-rendered, 1e3 as
// 1000.0, and keys are sorted. A reply call_id need not match the request.
TEST(HostCall, Outcomes) {
  struct Case {
    Reply reply;
    std::string outcome;
  };
  Case cases[] = {
      {json_reply(200, R"({"call_id":"c-other","is_error":false,"result":{"b":1,"a":[1e3]}})"), R"(ok {"a":[1000.0],"b":1})"},
      {json_reply(200, R"({"is_error":true,"result":{"error":{"code":"tool_timeout"}}})"), code_error("tool_timeout")},
      {json_reply(200, R"({"is_error":false,"result":null})"), "ok null"},
      {json_reply(200, R"({"is_error":false,"result":{"a":1,"a":2}})"), R"(ok {"a":2})"},
      {json_reply(200, R"({"call_id":1,"call_id":2,"is_error":false,"result":0})"), "ok 0"},
      {json_reply(200, R"({"result":1})"), code_error("host_unavailable")},
      {json_reply(200, R"({"is_error":"false","result":1})"), code_error("host_unavailable")},
      {json_reply(200, R"({"is_error":false})"), code_error("host_unavailable")},
      {json_reply(200, R"({"is_error":false,"result":1,"result":2})"), code_error("host_unavailable")},
      {json_reply(200, R"({"is_error":false,"is_error":false,"result":1})"), code_error("host_unavailable")},
      {json_reply(200, R"({"is_error":false,"result":1} {})"), code_error("host_unavailable")},
      {json_reply(200, R"([1,false])"), code_error("host_unavailable")},
      {json_reply(409, R"({"error":{"code":"no_active_turn"}})"), code_error("no_active_turn")},
      {json_reply(401, R"({"error":{"code":"unauthorized","x":1}})"), code_error("unauthorized")},
      {json_reply(500, ""), code_error("host_error")},
      {json_reply(500, "<html>"), code_error("host_error")},
      {json_reply(403, R"({"error":{"code":7}})"), code_error("host_error")},
      {json_reply(400, R"({"error":"invalid_request"})"), code_error("host_error")},
      {json_reply(201, R"({"is_error":false,"result":1})"), code_error("host_error")},
      {raw("HTTP/1.1 302 Found\r\nLocation: /v1/tools\r\nContent-Length: 0\r\n\r\n"), code_error("host_error")},
      {raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"is_error\":false,"), code_error("host_unavailable")},
      {raw("HTTP/1.1 200 OK\r\n\r\n{\"is_error\":false,\"result\":3}"), "ok 3"},
      {raw("nonsense\r\n\r\n"), code_error("host_unavailable")},
      {raw(""), code_error("host_unavailable")},
  };
  for (const auto& c : cases) {
    TestHost host([&](const Seen&) { return c.reply; });
    Client client(host.url());
    EXPECT_EQ(text(client.call("echo")), c.outcome) << c.reply.status << " " << c.reply.body << c.reply.raw.value_or("");
    EXPECT_EQ(host.count(), 1u) << "redirects are not followed";
  }
}

// The body is the compact, key-sorted JSON of arguments, call_id and name. A trailing slash on the
// base URL leaves the target unchanged.
TEST(HostCall, RequestAndFreshCallIds) {
  TestHost host([](const Seen&) { return json_reply(200, R"({"is_error":false,"result":1})"); });
  Client client(host.url() + "/");
  bj::object args{{"z", 1}, {"a", bj::array{}}};
  client.call("tool one", args);
  client.call("tool one", args);
  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string head = R"({"arguments":{"a":[],"z":1},"call_id":")";
  const std::string tail = R"(","name":"tool one"})";
  std::vector<std::string> ids;
  for (const auto& s : seen) {
    // 34 = 2 for "c-" plus 32 lowercase hex digits, written without hyphens.
    ASSERT_EQ(s.body.size(), head.size() + 34 + tail.size()) << s.body;
    ASSERT_EQ(s.body.substr(0, head.size()), head) << s.body;
    ASSERT_EQ(s.body.substr(head.size() + 34), tail) << s.body;
    ids.push_back(s.body.substr(head.size(), 34));
  }
  for (const auto& id : ids) {
    EXPECT_EQ(id.substr(0, 2), "c-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    EXPECT_EQ(id[2 + 12], '4') << id;                                        // version 4
    // Offsets 12 and 16 count from after "c-", so they index the version and variant digits of the
    // 32.
    EXPECT_NE(std::string("89ab").find(id[2 + 16]), std::string::npos) << id;  // RFC 4122 variant
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/tool-calls");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].session, std::vector<std::string>{"k"});
}

// One connection serves call after call while the host keeps it open. A host that closes it, or
// says it will, gets each call on a fresh connection, once: a closed connection is never written to
// twice, and no call reaches the host twice.
TEST(HostCall, ConnectionKeptWhileTheHostKeepsIt) {
  const std::string ok = R"({"is_error":false,"result":1})";
  // The head frames the body with Content-Length, so the reply is complete even when the host
  // closes right after it.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ok.size()) + "\r\n";
  struct Case {
    const char* name;
    Reply reply;
    bool kept;
  } cases[] = {
      {"kept alive", json_reply(200, ok), true},
      {"closed after the reply", raw(head + "\r\n" + ok), false},
      {"Connection: close", raw(head + "Connection: close\r\n\r\n" + ok), false},
      {"HTTP/1.0", raw("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(ok.size()) + "\r\n\r\n" + ok), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host([&](const Seen&) { return c.reply; });
    Client client(host.url());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(text(client.call("echo")), "ok 1");
    auto seen = host.seen();
    ASSERT_EQ(seen.size(), 4u);
    // Connections are numbered from 1. A kept connection shows 1,1,1,1, and one dropped after
    // every reply shows 1,2,3,4.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].connection, c.kept ? 1u : i + 1);
  }
}

// A call whose bound passes drops its connection: the next call goes on a fresh one, and the old
// connection's timer closes nothing of it.
TEST(HostCall, TimedOutConnectionIsNotKept) {
  std::atomic<int> n{0};
  TestHost host([&](const Seen&) {
    Reply r = json_reply(200, R"({"is_error":false,"result":1})");
    // Only the second request gets no answer; every other one is answered at once.
    r.never = ++n == 2;
    return r;
  });
  Client client(host.url(), 300ms);
  EXPECT_EQ(text(client.call("echo")), "ok 1");
  EXPECT_EQ(text(client.call("echo")), code_error("tool_timeout"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(text(client.call("echo")), "ok 1");
  std::this_thread::sleep_for(400ms);  // past the bound of the calls that came after the time-out
  EXPECT_EQ(text(client.call("echo")), "ok 1");
  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 5u);
  // Calls 1 and 2 share connection 1. The timed-out second call drops it, so calls 3 to 5 share
  // connection 2. The sleep shows that the old call's timer never closes connection 2.
  const std::size_t connections[] = {1, 1, 2, 2, 2};
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].connection, connections[i]) << i;
}

TEST(HostCall, ArgumentsLimit) {
  TestHost host([](const Seen&) { return json_reply(200, R"({"is_error":false,"result":1})"); });
  Client client(host.url());
  // The limit applies to the compact text of the arguments. The overhead is the 8 bytes of
  // {"a":""}, so kMaxArgumentsBytes - 8 x's make text of exactly the limit and pass. One more byte
  // is refused as invalid_arguments without contacting the host, so the host sees only one call.
  const std::size_t overhead = std::string(R"({"a":""})").size();
  bj::object at_limit{{"a", std::string(kMaxArgumentsBytes - overhead, 'x')}};
  ASSERT_EQ(json::to_text(at_limit).size(), kMaxArgumentsBytes);
  EXPECT_EQ(text(client.call("echo", at_limit)), "ok 1");
  bj::object over{{"a", std::string(kMaxArgumentsBytes - overhead + 1, 'x')}};
  EXPECT_EQ(text(client.call("echo", over)), code_error("invalid_arguments"));
  EXPECT_EQ(host.count(), 1u);
}

TEST(HostCall, BoundCoversAHostThatNeverAnswers) {
  struct Case {
    const char* what;
    Reply reply;
  };
  auto late = [](bool never) {
    Reply r = json_reply(200, R"({"is_error":false,"result":1})");
    r.never = never;
    r.delay = 5s;
    return r;
  };
  Reply stalled;  // the head and the start of the body, then nothing
  // The head promises 100000 body bytes but far fewer arrive, so the bound must also cover a body
  // read that stops part way.
  stalled.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"is_error\":";
  stalled.filler = 50'000;
  stalled.hold = true;
  const Case cases[] = {{"never", late(true)}, {"late", late(false)}, {"stalled in the body", stalled}};
  for (const auto& c : cases) {
    TestHost host([&](const Seen&) { return c.reply; });
    Client client(host.url(), 200ms);
    // A call that passes its bound reports tool_timeout, whereas a listing that passes it simply
    // fails.
    EXPECT_EQ(text(client.call("echo")), code_error("tool_timeout")) << c.what;
  }
}

// Each case fails before any request reaches the running host: a closed port, port 0, a string
// that is no URL, and secrets holding CR LF or a NUL. Calls report host_unavailable and listings
// fail, and the final zero count checks that nothing was sent.
TEST(HostCall, NoHostToTalkTo) {
  std::string closed_url;
  {
    TestHost gone([](const Seen&) { return json_reply(200, "[]"); });
    closed_url = gone.url();
  }
  TestHost host([](const Seen&) { return json_reply(200, "[]"); });
  struct Case {
    std::string url;
    std::string secret;
  } cases[] = {
      {closed_url, "k"},
      {"http://127.0.0.1:0", "k"},  // no HTTP client can be built for it
      {"not a url", "k"},
      {host.url(), "k\r\nX-Injected: 1"},
      {host.url(), std::string("k\0", 2)},
  };
  for (const auto& c : cases) {
    Client client(c.url, 30s, c.secret);
    EXPECT_EQ(text(client.call("echo")), code_error("host_unavailable")) << c.url;
    EXPECT_FALSE(client.list()) << c.url;
  }
  EXPECT_EQ(host.count(), 0u);
}

TEST(HostClientHelpers, ReadSecret) {
  namespace fs = std::filesystem;
  // The process id in the directory name keeps concurrent test runs from sharing a file.
  fs::path dir = fs::temp_directory_path() / ("korvel-mcp-secret-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Surrounding whitespace is trimmed, including U+2003 and U+00A0, while inner spaces are kept.
  // Empty or all-whitespace content, or bytes that are not valid UTF-8, give none.
  struct Case {
    std::string content;
    std::optional<std::string> secret;
  } cases[] = {
      {"abc\n", "abc"},
      {"\r\n\t abc def \u2003\u00a0", "abc def"},
      {" \n \n", std::nullopt},
      {"", std::nullopt},
      {"abc\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path file = dir / "secret";
    // trunc rewrites the one file for each case, so no earlier content lingers.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(read_secret(file), c.secret) << c.content;
  }
  EXPECT_EQ(read_secret(dir / "missing"), std::nullopt);
  // A missing path and a directory both give none, not an error.
  EXPECT_EQ(read_secret(dir), std::nullopt);
  fs::remove_all(dir);
}

TEST(HostClientHelpers, EndpointAndErrorOutcome) {
  // Every trailing slash of the base is dropped before the path is joined, not just one.
  EXPECT_EQ(endpoint("http://127.0.0.1:9///", "/v1/tools"), "http://127.0.0.1:9/v1/tools");
  EXPECT_EQ(endpoint("http://127.0.0.1:9", "/v1/tool-calls"), "http://127.0.0.1:9/v1/tool-calls");
  EXPECT_EQ(text(error_outcome("mcp_unavailable")), code_error("mcp_unavailable"));
}

}  // namespace
}  // namespace korvel::mcp::host_client
