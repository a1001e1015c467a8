// korvel-mcp as the agent CLI runs it: a child process speaking MCP lines over pipes, against a
// real loopback host in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "testing/child.hpp"
#include "testing/test_host.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = KORVEL_BINARY_DIR "/mcp-shim/korvel-mcp";
// The longest request line accepted, in bytes without its line feed: LineLimit shows kLimit
// passing and kLimit + 1 refused.
constexpr std::size_t kLimit = 1'048'576;

// A private directory holding a secret file, removed afterwards.
class SecretDir {
  // Made unique by mkdtemp; the destructor removes it with everything inside.
  fs::path dir_;

 public:
  explicit SecretDir(const std::string& content) {
    // mkdtemp rewrites the XXXXXX in place, which is why it is given the string's own writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "korvel-mcp-it-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::ofstream(dir_ / "secret", std::ios::binary) << content;
  }
  // The error_code overload, so a failed removal cannot throw out of a destructor.
  ~SecretDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string secret_path() const { return (dir_ / "secret").string(); }
  fs::path dir() const { return dir_; }
};

// The whole environment of the child: Child passes exactly these two entries, so the shim is shown
// to need nothing inherited.
std::vector<std::string> env_of(const std::string& secret_file, const std::string& url) {
  return {"KORVEL_SECRET_FILE=" + secret_file, "KORVEL_HOST_URL=" + url};
}

// A started sidecar with a valid secret, talking to `url`.
struct Sidecar {
  // The trailing line feed is part of the file; RequestsCarryTheSecretAndTheCall shows the host
  // receiving "s3cret" without it. Declared before child, so the file exists before the process
  // starts and outlives it.
  SecretDir secret{"s3cret\n"};
  Child child;
  explicit Sidecar(const std::string& url, std::vector<std::string> args = {})
      : child(kProgram, args, env_of(secret.secret_path(), url)) {}
  // Writes one line and waits for one reply line; a missing reply becomes "<no reply>" so the
  // comparison fails with a readable value.
  std::string ask(const std::string& line) {
    EXPECT_TRUE(child.send(line + "\n"));
    return child.line().value_or("<no reply>");
  }
};

// A ping line of exactly `size` bytes (the line feed not counted).
std::string ping_of_size(int id, std::size_t size) {
  // For id 1 the head is 31 bytes and the tail 2, so a size of 1048576 gets 1048543 x's of
  // padding; `size` must be at least head plus tail.
  std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"ping","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The expected ping reply: keys in sorted order and the id echoed in its canonical form.
std::string pong(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"; }

// --version as the first argument is answered before the environment is looked at: no secret or
// URL needed.
TEST(SidecarStart, VersionNeedsNoEnvironment) {
  Child child(kProgram, {"--version"}, {});
  EXPECT_EQ(child.rest_of_output(), "korvel-mcp 0.1.0\n");
  EXPECT_EQ(child.error_text(), "");
  EXPECT_EQ(child.wait(), 0);
}

// Only the first argument is checked; here the shim starts normally and fails on its missing
// secret.
TEST(SidecarStart, VersionAsSecondArgumentIsIgnored) {
  Child child(kProgram, {"x", "--version"}, {});
  EXPECT_EQ(child.rest_of_output(), "");
  EXPECT_EQ(child.error_text(), "secret_unavailable\n");
  EXPECT_EQ(child.wait(), 1);
}

// The secret is checked before the URL: with both wrong, only secret_unavailable is reported.
// Blank content, bytes that are not UTF-8, a directory or an unreadable path all count as no
// secret.
TEST(SidecarStart, FailuresNameTheFirstBadVariable) {
  SecretDir good("abc");
  SecretDir blank(" \n \n\t");
  SecretDir bad_utf8("\xff\xfe");
  const std::string url = "http://127.0.0.1:4123";
  struct Case {
    const char* what;
    std::vector<std::string> env;
    const char* error;
  } cases[] = {
      {"nothing set", {}, "secret_unavailable\n"},
      {"both wrong", {"KORVEL_HOST_URL=https://x"}, "secret_unavailable\n"},
      {"missing file", env_of(good.dir().string() + "/nope", url), "secret_unavailable\n"},
      {"directory", env_of(good.dir().string(), url), "secret_unavailable\n"},
      {"only white space", env_of(blank.secret_path(), url), "secret_unavailable\n"},
      {"not UTF-8", env_of(bad_utf8.secret_path(), url), "secret_unavailable\n"},
      {"path not Unicode", env_of(good.dir().string() + "/\xff", url), "secret_unavailable\n"},
      {"url unset", {"KORVEL_SECRET_FILE=" + good.secret_path()}, "host_url_invalid\n"},
      {"url not Unicode", env_of(good.secret_path(), url + "\xff"), "host_url_invalid\n"},
  };
  // Each case is a fresh process that must say nothing on standard output and end with status 1.
  for (const auto& c : cases) {
    Child child(kProgram, {}, c.env);
    EXPECT_EQ(child.error_text(), c.error) << c.what;
    EXPECT_EQ(child.rest_of_output(), "") << c.what;
    EXPECT_EQ(child.wait(), 1) << c.what;
  }
}

TEST(SidecarStart, HostUrlCheck) {
  SecretDir good("abc");
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:4123", true},         {"http://127.0.0.1:4123/", true},
      {"http://127.0.0.1:04123", true},        {"http://127.0.0.1:65535", true},
      {"http://127.0.0.1:0", false},           {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:123456", false},      {"http://127.0.0.1:4123//", false},
      {"http://127.0.0.1:4123/v1", false},     {"http://127.0.0.1:+4123", false},
      {"http://localhost:4123", false},        {"https://127.0.0.1:4123", false},
      {"HTTP://127.0.0.1:4123", false},        {"http://[::1]:4123", false},
      {"http://127.0.0.1:", false},            {"http://127.0.0.1:4123?x", false},
  };
  for (const auto& c : cases) {
    Child child(kProgram, {}, env_of(good.secret_path(), c.url));
    // An accepted URL lets the shim run until end of input and exit with 0; a refused one exits
    // with 1 before reading.
    child.close_input();
    EXPECT_EQ(child.error_text(), c.accepted ? "" : "host_url_invalid\n") << c.url;
    EXPECT_EQ(child.wait(), c.accepted ? 0 : 1) << c.url;
  }
}

// The fourth Child argument lists the standard streams closed in the child: a missing stdin or a
// reply that cannot be written gives status 1, while a closed stderr or a notification with
// nothing to write gives 0.
TEST(SidecarStart, ClosedStandardStreams) {
  SecretDir good("abc");
  const auto env = env_of(good.secret_path(), "http://127.0.0.1:4123");
  struct Case {
    std::vector<int> closed;
    std::string input;
    int status;
  } cases[] = {
      {{0}, "", 1},                                        // reading fails
      {{1}, R"({"id":1,"method":"ping"})" "\n", 1},        // writing the reply fails
      {{1}, R"({"method":"notifications/x"})" "\n", 0},    // nothing to write, input ends
      {{2}, R"({"id":1,"method":"ping"})" "\n", 0},
  };
  for (const auto& c : cases) {
    Child child(kProgram, {}, env, c.closed);
    // With stdin closed there is nothing to send; otherwise the input is written and then closed,
    // so the shim reaches end of input.
    if (c.closed[0] != 0) {
      child.send(c.input);
      child.close_input();
    }
    EXPECT_EQ(child.wait(), c.status) << c.closed[0] << " " << c.input;
  }
}

class SidecarLines : public ::testing::Test {
 protected:
  // Every request gets a one-tool list; these tests mostly never reach the host.
  TestHost host{[](const Seen&) { return json_reply(200, "[" + tool_json("echo") + "]"); }};
  // Declared after host, so host.url() is ready when the sidecar starts.
  Sidecar sidecar{host.url()};
};

TEST_F(SidecarLines, MalformedLines) {
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"   \t", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(200, '[') + std::string(200, ']'),
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1e400,"method":"ping"})", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"ping"}])", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":5})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"ping"})", pong("null")},
      {"{\"id\":\"\xff\",\"method\":\"ping\"}\r", pong("\"\xef\xbf\xbd\"")},
      {R"({"id":1e3,"method":"ping"})", pong("1000.0")},
      {R"({"id":{"z":[1,-2],"a":true},"method":"ping","jsonrpc":7})", pong(R"({"a":true,"z":[1,-2]})")},
      {R"({"id":7,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":""})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":8,"jsonrpc":"2.0"})"},
  };
  // Each line is sent alone. Parse errors and a batch array get id null; a request without method
  // keeps its id; a bad UTF-8 id comes back as U+FFFD and a trailing CR is dropped; 1e3 becomes
  // 1000.0; method names are case sensitive.
  for (const auto& c : cases) EXPECT_EQ(sidecar.ask(c.line), c.reply) << c.line;
}

// Over-long lines get request_too_large with id null, even at ten times the limit, and the next
// normal line is still answered.
TEST_F(SidecarLines, LineLimit) {
  EXPECT_EQ(sidecar.ask(ping_of_size(1, kLimit)), pong("1"));
  EXPECT_EQ(sidecar.ask(ping_of_size(2, kLimit + 1)),
            R"({"error":{"code":-32600,"message":"request_too_large"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(sidecar.ask(ping_of_size(3, 10 * kLimit)),
            R"({"error":{"code":-32600,"message":"request_too_large"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(sidecar.ask(R"({"id":4,"method":"ping"})"), pong("4"));
}

TEST_F(SidecarLines, NotificationsAreNeverAnswered) {
  // Lines without an id are notifications: none is answered, whatever the method, and none reaches
  // the host. The ping afterwards shows that all of them were read.
  ASSERT_TRUE(sidecar.child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                 "\n"
                                 R"({"method":"initialize","params":{}})"
                                 "\n"
                                 R"({"method":"no/such/method"})"
                                 "\n"
                                 R"({"method":"tools/call","params":{"name":""}})"
                                 "\n"));
  EXPECT_EQ(sidecar.ask(R"({"id":"after","method":"ping"})"), pong(R"("after")"));
  EXPECT_EQ(host.count(), 0u);
}

// A final line cut off by end of input is still answered, and then the shim exits with 0.
TEST_F(SidecarLines, LastLineWithoutLineFeedIsAnswered) {
  ASSERT_TRUE(sidecar.child.send(R"({"id":1,"method":"ping"})"));
  sidecar.child.close_input();
  EXPECT_EQ(sidecar.child.rest_of_output(), pong("1") + "\n");
  EXPECT_EQ(sidecar.child.wait(), 0);
}

TEST_F(SidecarLines, OverLongLastLineWithoutLineFeed) {
  ASSERT_TRUE(sidecar.child.send(ping_of_size(1, kLimit + 1)));
  sidecar.child.close_input();
  EXPECT_EQ(sidecar.child.rest_of_output(),
            R"({"error":{"code":-32600,"message":"request_too_large"},"id":null,"jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(sidecar.child.wait(), 0);
  EXPECT_EQ(sidecar.child.error_text(), "");
}

// With its output gone, the reply to id 2 cannot be written: status 1, with nothing on stderr.
TEST_F(SidecarLines, OutputReaderGoneEndsWithStatusOne) {
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"ping"})"), pong("1"));
  sidecar.child.close_output();
  sidecar.child.send(R"({"id":2,"method":"ping"})"
                     "\n");
  EXPECT_EQ(sidecar.child.wait(), 1);
  EXPECT_EQ(sidecar.child.error_text(), "");
}

TEST_F(SidecarLines, Initialize) {
  // A requested protocolVersion is answered with itself; without params the shim offers
  // 2025-06-18.
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"korvel","version":"0.1.0"}}})");
  EXPECT_EQ(sidecar.ask(R"({"id":2,"method":"initialize"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"korvel","version":"0.1.0"}}})");
}

// Everything the host sees of one list and one call, through the program.
TEST(SidecarHost, RequestsCarryTheSecretAndTheCall) {
  TestHost host([](const Seen& s) {
    // The listing here is an object with a tools array, while other hosts send a bare array; both
    // are accepted.
    if (s.method == "GET") return json_reply(200, R"({"tools":[)" + tool_json("echo") + "]}");
    return json_reply(200, R"({"call_id":"other","is_error":false,"result":"done"})");
  });
  // A trailing slash on the URL still yields targets such as /v1/tools, without a doubled slash.
  Sidecar sidecar(host.url() + "/");
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"tools/list"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"_meta":{"anthropic/alwaysLoad":true},)"
            R"("description":"does echo","inputSchema":{"type":"object"},"name":"echo"}]}})");
  // The host's result is returned as JSON text even though its call_id differs from the one sent;
  // the request's _meta is not forwarded.
  EXPECT_EQ(sidecar.ask(R"({"id":2,"method":"tools/call","params":{"name":"echo","arguments":{"z":1e3,"a":[]},"_meta":{}}})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"\"done\"","type":"text"}],"isError":false}})");
  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/tools");
  EXPECT_EQ(seen[0].session, std::vector<std::string>{"s3cret"});
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1/tool-calls");
  EXPECT_EQ(seen[1].session, std::vector<std::string>{"s3cret"});
  EXPECT_EQ(seen[1].content_type, "application/json");
  // Arguments are re-serialized with sorted keys and 1e3 as 1000.0. The call_id is "c-" and 32
  // characters that differ per call, so only their count and the text around them are checked.
  const std::string prefix = R"({"arguments":{"a":[],"z":1000.0},"call_id":"c-)";
  ASSERT_EQ(seen[1].body.size(), prefix.size() + 32 + std::string(R"(","name":"echo"})").size());
  EXPECT_EQ(seen[1].body.substr(0, prefix.size()), prefix);
  EXPECT_EQ(seen[1].body.substr(prefix.size() + 32), R"(","name":"echo"})");
}

TEST(SidecarHost, ToolListIsCachedAndOutlivesTheHost) {
  // Held in an optional so the host can be destroyed mid-test: the first listing stays cached and
  // is served with no host, while a call then fails as host_unavailable.
  std::optional<TestHost> host;
  host.emplace([](const Seen&) { return json_reply(200, "[]"); });
  Sidecar sidecar(host->url());
  const std::string empty = R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})";
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"tools/list"})"), empty);
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"tools/list"})"), empty);
  EXPECT_EQ(host->count(), 1u);
  host.reset();
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"tools/list"})"), empty);
  EXPECT_EQ(sidecar.ask(R"({"id":2,"method":"tools/call","params":{"name":"echo"}})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":{\"code\":\"host_unavailable\"}}",)"
            R"("type":"text"}],"isError":true}})");
}

// The first listing, a tool with only a name and an empty input_schema, is refused as
// host_unavailable and not cached, so the next tools/list asks the host again.
TEST(SidecarHost, FailedListIsAskedAgain) {
  std::atomic<int> gets{0};
  TestHost host([&](const Seen&) {
    if (gets++ == 0) return json_reply(200, R"([{"name":"echo","input_schema":{}}])");
    return json_reply(200, "[" + tool_json("echo") + "]");
  });
  Sidecar sidecar(host.url());
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"tools/list"})"),
            R"({"error":{"code":-32000,"data":{"code":"host_unavailable"},"message":"host_unavailable"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_NE(sidecar.ask(R"({"id":2,"method":"tools/list"})").find(R"("name":"echo")"), std::string::npos);
  EXPECT_EQ(gets.load(), 2);
}

// 409 passes on the host's error code, 500 becomes host_error, and a 200 body without call fields
// becomes host_unavailable. A reply with is_error true passes on its result as the tool's error.
TEST(SidecarHost, CallOutcomes) {
  TestHost host([](const Seen& s) {
    if (s.body.find(R"("name":"busy")") != std::string::npos)
      return json_reply(409, R"({"error":{"code":"no_active_turn"}})");
    if (s.body.find(R"("name":"broken")") != std::string::npos) return json_reply(500, "");
    if (s.body.find(R"("name":"odd")") != std::string::npos) return json_reply(200, R"({"result":1})");
    return json_reply(200, R"({"call_id":"x","is_error":true,"result":{"error":{"code":"not_found"}}})");
  });
  Sidecar sidecar(host.url());
  // Returns the whole reply line, not only its text.
  auto text_of = [&](const std::string& params) {
    std::string reply = sidecar.ask(R"({"id":1,"method":"tools/call","params":)" + params + "}");
    return reply;
  };
  auto tool_error = [](const std::string& code) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":{\"code\":\")" + code +
           R"(\"}}","type":"text"}],"isError":true}})";
  };
  EXPECT_EQ(text_of(R"({"name":"busy"})"), tool_error("no_active_turn"));
  EXPECT_EQ(text_of(R"({"name":"broken","arguments":null})"), tool_error("host_error"));
  EXPECT_EQ(text_of(R"({"name":"odd"})"), tool_error("host_unavailable"));
  EXPECT_EQ(text_of(R"({"name":"other"})"), tool_error("not_found"));
  const std::string invalid = R"({"error":{"code":-32602,"message":"invalid_params"},"id":1,"jsonrpc":"2.0"})";
  std::size_t before = host.count();
  // Empty or non-string names, array arguments and params that are not an object, or are missing,
  // are each refused with -32602 without any host request.
  for (const char* params : {R"({"name":""})", R"({"name":"x","arguments":[]})", R"({"name":7})", "[]", "null"})
    EXPECT_EQ(text_of(params), invalid) << params;
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"tools/call"})"), invalid);
  EXPECT_EQ(host.count(), before);
}

// Lines are served in order: the ping waits behind the 1.5-second call, and the cancellation
// notification does not cut the call short.
TEST(SidecarHost, InputWaitsWhileACallIsServed) {
  TestHost host([](const Seen&) {
    Reply r = json_reply(200, R"({"is_error":false,"result":"late"})");
    r.delay = 1500ms;
    return r;
  });
  Sidecar sidecar(host.url());
  ASSERT_TRUE(sidecar.child.send(R"({"id":1,"method":"tools/call","params":{"name":"slow"}})"
                                 "\n"
                                 R"({"id":2,"method":"ping"})"
                                 "\n"
                                 R"({"method":"notifications/cancelled","params":{"requestId":1}})"
                                 "\n"
                                 R"({"id":3,"method":"ping"})"
                                 "\n"));
  EXPECT_EQ(sidecar.child.line(),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"\"late\"","type":"text"}],"isError":false}})");
  EXPECT_EQ(sidecar.child.line(), pong("2"));
  EXPECT_EQ(sidecar.child.line(), pong("3"));
}

// The program's own bound: a host that never answers is given up after 30 seconds.
TEST(SidecarHost, SilentHostEndsAsToolTimeout) {
  TestHost host([](const Seen&) {
    Reply r;
    r.never = true;
    return r;
  });
  Sidecar sidecar(host.url());
  ASSERT_TRUE(sidecar.child.send(R"({"id":1,"method":"tools/call","params":{"name":"echo"}})" "\n"));
  // 90 seconds leaves room beyond the shim's 30-second bound; the ping afterwards shows that it
  // goes on serving.
  EXPECT_EQ(sidecar.child.line(90s),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":{\"code\":\"tool_timeout\"}}",)"
            R"("type":"text"}],"isError":true}})");
  EXPECT_EQ(sidecar.ask(R"({"id":2,"method":"ping"})"), pong("2"));
}

TEST(SidecarHost, HostThatBreaksTheReply) {
  TestHost host([](const Seen& s) {
    Reply r;
    // A listing body shorter than its declared length, and a call reply that is not HTTP, both end
    // as host_unavailable.
    r.raw = s.method == "GET" ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"na" : "garbage\r\n\r\n";
    return r;
  });
  Sidecar sidecar(host.url());
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"tools/list"})"),
            R"({"error":{"code":-32000,"data":{"code":"host_unavailable"},"message":"host_unavailable"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_NE(sidecar.ask(R"({"id":2,"method":"tools/call","params":{"name":"x"}})").find("host_unavailable"),
            std::string::npos);
  EXPECT_EQ(sidecar.ask(R"({"id":3,"method":"ping"})"), pong("3"));
}

constexpr std::uint64_t kMiB = 1024 * 1024;
// The largest reply the sidecar reads: a body of exactly this length is accepted, and one byte
// more is refused.
constexpr std::uint64_t kReplyLimit = 64 * kMiB;

// The sanitizers keep freed memory resident (ASan's quarantine), so peak memory means something
// only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// A failed listing is a JSON-RPC error, while a failed call is a successful result flagged
// isError.
const std::string kListFailed =
    R"({"error":{"code":-32000,"data":{"code":"host_unavailable"},"message":"host_unavailable"},"id":1,"jsonrpc":"2.0"})";
const std::string kCallFailed =
    R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":{\"code\":\"host_unavailable\"}}",)"
    R"("type":"text"}],"isError":true}})";

// A 200 reply whose head is `head` (status line and headers, without the empty line), whose body
// begins with `start` and goes on with `spaces` spaces.
Reply big_reply(const std::string& head, const std::string& start, std::uint64_t spaces) {
  // `spaces` spaces after valid JSON leave it valid, so a body that fits still parses.
  Reply r;
  r.raw = head + "\r\n\r\n" + start;
  r.filler = spaces;
  return r;
}

// No line ending: big_reply adds the empty line that ends the head.
std::string length_head(std::uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length);
}

// Replies larger than the sidecar reads: each request fails as an unreadable reply would, fast
// and without the body, and the sidecar goes on serving.
TEST(SidecarHost, OversizedRepliesFailTheRequestOnly) {
  const std::string list_start = "[" + tool_json("echo") + "]";
  const std::string call_start = R"({"is_error":false,"result":"ok"})";
  struct Case {
    const char* what;
    std::function<Reply(const std::string& start)> reply;
    bool fits;
  } cases[] = {
      {"10^15 bytes declared",
       [](const std::string& start) {
         // A 10^15-byte declaration is refused fast, so the shim judges it by the header and not
         // by reading the body.
         Reply r = big_reply(length_head(1'000'000'000'000'000), start, 0);
         r.hold = true;
         return r;
       },
       false},
      {"100 MiB declared and sent",
       [](const std::string& start) { return big_reply(length_head(100 * kMiB), start, 100 * kMiB - start.size()); },
       false},
      {"100 MiB up to the end of the connection",
       [](const std::string& start) { return big_reply("HTTP/1.1 200 OK\r\nConnection: close", start, 100 * kMiB); },
       false},
      {"100 MiB in chunks",
       [](const std::string& start) {
         // A chunk's size is written in hexadecimal, so a 30-byte start gets the size line "1e";
         // 16 characters hold any std::size_t in hexadecimal.
         char size[16];
         auto [end, ec] = std::to_chars(size, size + sizeof size, start.size(), 16);
         std::string first_chunk = std::string(size, end) + "\r\n" + start + "\r\n";
         Reply r = big_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", first_chunk, 100 * kMiB);
         r.chunked = true;
         return r;
       },
       false},
      {"one byte over the limit declared",
       [](const std::string& start) {
         Reply r = big_reply(length_head(kReplyLimit + 1), start, 0);
         r.hold = true;
         return r;
       },
       false},
      {"exactly the limit",
       [](const std::string& start) { return big_reply(length_head(kReplyLimit), start, kReplyLimit - start.size()); },
       true},
  };
  for (const auto& c : cases) {
    // A fresh host and sidecar for each case; GET gets the tool list and POST the call reply.
    TestHost host([&](const Seen& s) { return c.reply(s.method == "GET" ? list_start : call_start); });
    Sidecar sidecar(host.url());
    std::string list = sidecar.ask(R"({"id":1,"method":"tools/list"})");
    if (c.fits)
      EXPECT_NE(list.find(R"("name":"echo")"), std::string::npos) << c.what;
    else
      EXPECT_EQ(list, kListFailed) << c.what;
    std::string call = sidecar.ask(R"({"id":1,"method":"tools/call","params":{"name":"echo"}})");
    if (c.fits)
      EXPECT_NE(call.find(R"("isError":false)"), std::string::npos) << c.what;
    else
      EXPECT_EQ(call, kCallFailed) << c.what;
    // A ping after each case shows the sidecar still serving.
    EXPECT_EQ(sidecar.ask(R"({"id":2,"method":"ping"})"), pong("2")) << c.what;
  }
}

// No length and Connection: close, so only the shim's own limit stops the reading.
TEST(SidecarHost, EndlessReplyKeepsMemoryBounded) {
  // 256 MiB without a length: read whole, it would take more than that in memory.
  TestHost host([](const Seen&) { return big_reply("HTTP/1.1 200 OK\r\nConnection: close", "[", 256 * kMiB); });
  Sidecar sidecar(host.url());
  EXPECT_EQ(sidecar.ask(R"({"id":1,"method":"tools/list"})"), kListFailed);
  if (kMeasuresMemory) {
    // The body up to the limit, the previous copy of its growing buffer, and the smaller copies
    // that the allocator keeps for reuse.
    EXPECT_LT(sidecar.child.peak_rss(), 3 * kReplyLimit);
  }
  EXPECT_EQ(sidecar.ask(R"({"id":2,"method":"ping"})"), pong("2"));
}

// The tool list has the same 30-second bound as a call; a failed listing is asked again.
TEST(SidecarHost, SilentHostEndsTheListingAfterThirtySeconds) {
  // Only the first GET is left unanswered: it fails after the bound and is not cached, so the
  // third line's listing reaches the host again and succeeds.
  std::atomic<int> gets{0};
  TestHost host([&](const Seen&) {
    Reply r = json_reply(200, "[" + tool_json("echo") + "]");
    r.never = gets++ == 0;
    return r;
  });
  Sidecar sidecar(host.url());
  ASSERT_TRUE(sidecar.child.send(R"({"id":1,"method":"tools/list"})" "\n"));
  EXPECT_EQ(sidecar.child.line(90s), kListFailed);
  EXPECT_EQ(sidecar.ask(R"({"id":2,"method":"ping"})"), pong("2"));
  EXPECT_NE(sidecar.ask(R"({"id":3,"method":"tools/list"})").find(R"("name":"echo")"), std::string::npos);
  EXPECT_EQ(gets.load(), 2);
}

}  // namespace
}  // namespace korvel::testing
