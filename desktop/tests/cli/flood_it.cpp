// The program's command path under a flood of its tool API: this process plays the program at 1024
// descriptors (the real host, the real readiness checks, the fake CLIs behind wrapper scripts on the
// PATH, the real korvel-mcp between the fake Claude Code and the tool API, the real WebviewRelay with
// the test answering as the page). A crowd process of its own holds 1,500 idle and half-sent
// connections to the session's tool API; cli_status must still find both CLIs Ready, a tool call
// with the secret must still be answered, and once the crowd has gone the descriptors must come back.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "testing/agents.hpp"
#include "testing/crowd.hpp"
#include "testing/processes.hpp"
#include "testing/run.hpp"
#include "testing/write_all.hpp"
#include "cli/session_commands.hpp"
#include "cli/webview_relay.hpp"
#include "readiness/readiness.hpp"
#include "proxy/options.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "shell/ipc.hpp"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr rlim_t kProgramLimit = 1024;
constexpr int kCrowdSize = 1500;
constexpr std::size_t kConnectionCap = proxy::ServerOptions{}.max_connections;
constexpr auto kBound = 60s;  // reached only by a program that never answers

// What the crowd sends on its connections, in turn: nothing, half a head, a whole request without
// the secret (its 401 leaves the connection kept alive), a head with a body that stops halfway.
constexpr const char* kCrowdBytes[] = {
    "",
    "POST /v1/tool-calls HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Korv",
    "GET /v1/tools HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "POST /v1/tool-calls HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 400\r\n\r\n{\"name\":\"echo\",",
};

// One command to the crowd process and its one-byte answer ('+' done, '-' failed).
struct CrowdCommand {
  char op;  // 'c': connect and send, 'x': close every connection
  std::uint16_t port;
};

// A process of its own holding the crowd's ends of the connections, so that they do not count against
// this process's limit. It is forked before the run time starts and, after the fork, uses only system
// calls and memory set aside before it.
class Crowd {
  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;

  static bool read_all(int fd, void* p, std::size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(fd, c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  // Connects every socket, waits (bounded) until each has left its handshake, then sends its bytes.
  static bool connect_all(int* fds, pollfd* polls, std::uint16_t port) {
    for (int i = 0; i < kCrowdSize; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fds[i] < 0 || !korvel::testing::connect_from_crowd_address(fds[i], port)) return false;
    }
    int pending = kCrowdSize;
    for (int i = 0; i < kCrowdSize; ++i) polls[i] = pollfd{fds[i], POLLOUT, 0};
    for (int rounds = 0; pending > 0 && rounds < 600; ++rounds) {
      ::poll(polls, kCrowdSize, 100);
      pending = 0;
      for (int i = 0; i < kCrowdSize; ++i) {
        if (polls[i].revents != 0) polls[i].fd = -1;  // poll skips it from now on
        polls[i].revents = 0;
        pending += polls[i].fd >= 0;
      }
    }
    for (int i = 0; i < kCrowdSize; ++i) {
      const char* bytes = kCrowdBytes[i % std::size(kCrowdBytes)];
      ::send(fds[i], bytes, std::strlen(bytes), MSG_NOSIGNAL);  // the server may have dropped it
    }
    return pending == 0;
  }

  [[noreturn]] static void serve(int commands, int answers, int* fds, pollfd* polls) {
    // Nothing of the parent's but the two pipes: no copy of a socket of the program stays open here.
    const int lo = std::min(commands, answers), hi = std::max(commands, answers);
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(lo - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(hi + 1), ~0u, 0u);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int open = 0;
    for (CrowdCommand c; read_all(commands, &c, sizeof c);) {
      bool ok = true;
      if (c.op == 'c') {
        ok = connect_all(fds, polls, c.port);
        open = kCrowdSize;
      } else {
        for (int i = 0; i < open; ++i) ::close(fds[i]);
        open = 0;
      }
      const char answer = ok ? '+' : '-';
      if (!korvel::testing::write_all(answers, std::string_view(&answer, 1))) break;
    }
    ::_exit(0);
  }

 public:
  Crowd() {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    // Set aside before the fork: the child allocates nothing.
    auto* fds = new int[kCrowdSize];
    auto* polls = new pollfd[kCrowdSize];
    pid_ = ::fork();
    if (pid_ == 0) serve(to_child[0], from_child[1], fds, polls);
    delete[] fds;
    delete[] polls;
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands_ = to_child[1];
    answers_ = from_child[0];
  }
  ~Crowd() {
    if (commands_ >= 0) ::close(commands_);
    if (answers_ >= 0) ::close(answers_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  bool started() const { return pid_ > 0; }
  bool command(char op, std::uint16_t port = 0) {
    const CrowdCommand c{op, port};
    char answer = 0;
    const std::string_view bytes(reinterpret_cast<const char*>(&c), sizeof c);
    return korvel::testing::write_all(commands_, bytes) && read_all(answers_, &answer, 1) && answer == '+';
  }
};

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Waits (bounded) until this process holds `n` descriptors; the count it reached.
std::size_t await_descriptors(std::size_t n) {
  std::size_t now = 0;
  korvel::testing::eventually([&] { return (now = open_descriptors()) == n; }, kBound);
  return now;
}

// The connections to `port` that this process holds on the server side (a listener does not count).
// Each descriptor is asked for its own address: the system's table of connections is read in pieces
// while connections come and go, and may list one of them more than once.
std::size_t tool_connections(std::uint16_t port) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    int listening = 0;
    socklen_t flag = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag) != 0 || listening)
      continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
    const in_port_t own = local.ss_family == AF_INET ? v4->sin_port : local.ss_family == AF_INET6 ? v6->sin6_port : 0;
    n += own != 0 && ntohs(own) == port;
  }
  return n;
}

// Waits (bounded) until this process holds at most one connection to `port`.
bool at_most_one_tool_connection(std::uint16_t port) {
  return korvel::testing::eventually([&] { return tool_connections(port) <= 1; }, kBound);
}

// The page's side of the tool calls: the "cli://tool-call" events, answered by the test thread.
class PageCalls {
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<bj::object> calls_;

 public:
  WebviewRelay::Emit emit() {
    return [this](std::string_view event, std::string payload) {
      if (event != kToolCallEvent) return true;
      std::lock_guard lock(m_);
      calls_.push_back(bj::parse(payload).as_object());
      cv_.notify_all();
      return true;
    };
  }
  std::optional<bj::object> next() {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, kBound, [&] { return !calls_.empty(); })) return std::nullopt;
    auto c = std::move(calls_.front());
    calls_.pop_front();
    return c;
  }
};

class ToolApiFlood : public ::testing::Test {
 protected:
  // First, while this process has no thread but the test's own.
  Crowd crowd_;
  rlimit saved_limit_{};
  std::unique_ptr<testing::e2e::AgentsOnPath> agents_;
  std::optional<runtime::Runtime> rt_;
  fs::path dir_;
  PageCalls page_;
  std::shared_ptr<PendingCalls> pending_ = std::make_shared<PendingCalls>();
  std::shared_ptr<CliState> state_;
  std::optional<messages::EnvelopeReceiver> envelopes_;

  template <class A>
  auto run(A&& aw) {
    return korvel::testing::run_on(*rt_, std::forward<A>(aw), kBound);
  }

  void SetUp() override {
    ASSERT_TRUE(crowd_.started());
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_limit_), 0);
    rlimit program{kProgramLimit, std::max(saved_limit_.rlim_max, kProgramLimit)};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &program), 0);

    const fs::path scenarios = fs::path(KORVEL_SOURCE_DIR) / "cli-bridge/tests/fixtures/scenarios";
    agents_ = std::make_unique<testing::e2e::AgentsOnPath>(fs::path(KORVEL_BINARY_DIR),
                                                           scenarios / "claude-sidecar.scenario",
                                                           scenarios / "codex-sidecar.scenario");
    std::string pattern = (fs::temp_directory_path() / "korvel-flood-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The readiness checks find the CLIs on this process's PATH; the wrappers keep their records
    // under HOME.
    ::setenv("PATH", agents_->env().at("PATH").c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);

    rt_.emplace(runtime::RuntimeOptions{3, 2});
    host::CliHostConfig config{dir_ / "data" / "cli", fs::path(KORVEL_BINARY_DIR) / "mcp-shim/korvel-mcp",
                               history::HistoryRoots{dir_ / ".claude", dir_ / ".codex"}, 600s};
    runtime::EnvList env;
    for (const auto& [k, v] : agents_->env())
      if (k != "PATH") env.emplace_back(k, v);
    auto relay = std::make_shared<WebviewRelay>(page_.emit(), pending_);
    auto [h, envelopes] = host::CliHost::create(std::move(config), relay, std::move(env), rt_->executor());
    envelopes_.emplace(std::move(envelopes));
    state_ = std::make_shared<CliState>(pending_, std::move(h), std::make_shared<LoginRegistry>());
  }

  void TearDown() override {
    if (state_) run(shutdown_host(*state_));
    state_.reset();
    envelopes_.reset();
    rt_.reset();
    agents_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::setrlimit(RLIMIT_NOFILE, &saved_limit_);
  }

  // cli_status's reply: the state of each provider in its order.
  std::vector<std::string> status() {
    const bj::value reply = bj::parse(run(readiness::cli_status()));
    std::vector<std::string> states;
    for (const auto& p : reply.at("providers").as_array())
      states.push_back(std::string(p.at("provider").as_string()) + " " + std::string(p.at("state").as_string()));
    return states;
  }

  boost::uuids::uuid open_claude() {
    SessionOpen s;
    s.provider = "claude";
    s.tools = bj::array{bj::object{{"name", "echo"}, {"description", "echoes"}}};
    ProbeFn probe = [](provider::Provider p) { return readiness::probe(p); };
    auto r = run(open_session(*state_, std::move(s), std::move(probe)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().code + ": " + r.error().message);
    if (!r) return {};
    return *shell::parse_uuid(bj::parse(r.value()).at("sessionId").as_string());
  }

  // The tool API's port, from the session's MCP configuration as korvel-mcp gets it.
  std::uint16_t tool_port(const boost::uuids::uuid& id) {
    std::ifstream in(dir_ / "data" / "cli" / "claude" / "run" / boost::uuids::to_string(id) / "mcp.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  runtime::Awaitable<std::optional<std::optional<messages::Envelope>>> next_envelope() {
    co_return co_await runtime::timeout(envelopes_->receive(), kBound);
  }

  // One turn whose fake CLI calls the echo tool through korvel-mcp; the page answers the call.
  // The tool result the CLI got, or a failure text.
  std::string turn_with_tool_call(const boost::uuids::uuid& id, const std::string& word) {
    auto sent = run(send_message(*state_, id, "call the tool", ""));
    if (!sent) return "send failed: " + sent.error().code;
    auto call = page_.next();
    if (!call) return "no tool call reached the page";
    const auto turn = shell::parse_uuid(call->at("turnId").as_string());
    if (!turn) return "bad turn id";
    bj::value answer = bj::object{{"answered", word}};
    auto resolved = answer_tool_call(*pending_, *turn, std::string(call->at("callId").as_string()), true, answer);
    if (!resolved.ok) return "the answer was refused";
    std::string output = "no tool result";
    for (;;) {
      auto e = run(next_envelope());
      if (!e || !*e) return "no turn end; " + output;
      const auto* bridge = std::get_if<messages::HostEvent::Bridge>(&(*e)->event.value);
      if (!bridge || (*e)->session_id != id) continue;
      if (const auto* r = std::get_if<event::ToolResult>(&bridge->event))
        output = (r->is_error ? "error " : "") + r->output;
      if (const auto* done = std::get_if<event::TurnDone>(&bridge->event))
        return done->error ? "turn failed: " + *done->error : output;
    }
  }
};

TEST_F(ToolApiFlood, StatusAndToolCallsAreAnsweredAndTheDescriptorsComeBack) {
  const std::vector<std::string> ready{"claude Ready", "codex Ready"};
  ASSERT_EQ(status(), ready);
  const auto id = open_claude();
  const std::uint16_t port = tool_port(id);
  ASSERT_NE(port, 0);
  // A first turn starts the CLI and its sidecar, which hold their descriptors for the session's life.
  auto first = turn_with_tool_call(id, "before");
  ASSERT_NE(first.find(R"({"answered":"before"})"), std::string::npos) << first;
  // The sidecar keeps the connection of its call open for the next one.
  ASSERT_TRUE(at_most_one_tool_connection(port));
  const std::size_t baseline = open_descriptors();

  ASSERT_TRUE(crowd_.command('c', port)) << "the crowd could not connect";
  EXPECT_LE(tool_connections(port), kConnectionCap);
  EXPECT_EQ(status(), ready);
  auto during = turn_with_tool_call(id, "during");
  EXPECT_NE(during.find(R"({"answered":"during"})"), std::string::npos) << during;
  EXPECT_LE(tool_connections(port), kConnectionCap);
  EXPECT_LE(open_descriptors(), baseline + kConnectionCap);

  ASSERT_TRUE(crowd_.command('x'));
  EXPECT_TRUE(at_most_one_tool_connection(port));
  EXPECT_EQ(await_descriptors(baseline), baseline);
  EXPECT_EQ(status(), ready);
}

}  // namespace
}  // namespace korvel::cli
