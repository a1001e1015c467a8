// The tool server in a child process of its own, limited to 1024 descriptors like a default session
// of the program, against a crowd of idle and half-sent connections and against running out of
// descriptors. The clients live in this process, so their descriptors do not count against the
// server's limit.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_handler.hpp"
#include "testing/crowd.hpp"
#include "testing/http_client.hpp"
#include "testing/write_all.hpp"
#include "proxy/server.hpp"

namespace korvel::proxy {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using korvel::testing::Client;
using korvel::testing::Header;
using korvel::testing::write_all;

constexpr rlim_t server_limit = 1024;
constexpr std::size_t connection_cap = ServerOptions{}.max_connections;
constexpr auto safety = 30s;  // a bound only a server that never acts reaches

// Commands to the child, one byte each, each answered with the same byte once done.
constexpr char fill_command = 'f';     // open descriptors until none is left
constexpr char release_command = 'r';  // close them again

// The child: a server with the default options, its port and secret written as "<port> <secret>\n",
// then commands until the pipe closes, then a graceful shutdown.
[[noreturn]] void serve_in_child(int commands, int answers) {
  rlimit limit{server_limit, server_limit};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
  {
    asio::thread_pool pool(2);
    char tmpl[] = "/tmp/korvel-proxy-fd-XXXXXX";
    const fs::path base = ::mkdtemp(tmpl);
    auto handler = std::make_shared<korvel::proxy::testing::FakeHandler>(pool.get_executor());
    auto server = ProxyServer::start(pool.get_executor(), base / "run", handler);
    if (!server) ::_exit(2);
    std::ifstream in(server->secret_path());
    std::string secret;
    in >> secret;
    in.close();
    write_all(answers, std::to_string(server->addr().port()) + " " + secret + "\n");
    std::vector<int> fillers;
    char c;
    while (::read(commands, &c, 1) == 1) {
      if (c == fill_command)
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      if (c == release_command) {
        for (int fd : fillers) ::close(fd);
        fillers.clear();
      }
      write_all(answers, std::string_view(&c, 1));
    }
    asio::co_spawn(pool, server->shutdown(), asio::use_future).get();
    fs::remove_all(base);
  }
  ::_exit(0);
}

// Owns the child: closing its command pipe ends it, and the destructor reaps it.
class ServerProcess {
 public:
  ServerProcess() {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve_in_child(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands_ = to_child[1];
    answers_ = from_child[0];
    std::string hello;
    char c;
    while (::read(answers_, &c, 1) == 1 && c != '\n') hello += c;
    std::istringstream(hello) >> port_ >> secret_;
  }
  ~ServerProcess() {
    if (commands_ >= 0) ::close(commands_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (answers_ >= 0) ::close(answers_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return port_ != 0 && secret_.size() == 64; }
  unsigned short port() const { return port_; }
  std::vector<Header> auth() const { return {{"X-Korvel-Session", secret_}}; }

  bool command(char c) {
    char answer = 0;
    return write_all(commands_, std::string_view(&c, 1)) && ::read(answers_, &answer, 1) == 1 && answer == c;
  }

  std::size_t descriptors() const {
    const fs::path dir = "/proc/" + std::to_string(pid_) + "/fd";
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
  }

  // Waits until the child holds `n` descriptors (bounded); the count it reached.
  std::size_t await_descriptors(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + safety;
    std::size_t now = descriptors();
    while (now != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      now = descriptors();
    }
    return now;
  }

  // User and system time of the whole child, all its threads.
  std::chrono::duration<double> cpu_time() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // the name may hold spaces
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
    double user = 0, system = 0;
    fields >> user >> system;
    return std::chrono::duration<double>((user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  unsigned short port_ = 0;
  std::string secret_;
};

// Many raw non-blocking connections to one port, each sending at most a few bytes.
class Crowd {
 public:
  ~Crowd() { close_all(); }

  bool connect(unsigned short port, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      if (!korvel::testing::connect_from_crowd_address(fd, port)) return false;
    }
    return true;
  }

  // True when every connection has left its handshake (bounded): connected, or already dropped.
  bool await_handshakes() {
    std::vector<pollfd> pending;
    for (int fd : fds_) pending.push_back({fd, POLLOUT, 0});
    const auto deadline = std::chrono::steady_clock::now() + safety;
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
      ::poll(pending.data(), pending.size(), 100);
      std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
      for (auto& p : pending) p.revents = 0;
    }
    return pending.empty();
  }

  std::size_t size() const { return fds_.size(); }
  // Failures are expected: the server may have dropped the connection already.
  void send(std::size_t i, std::string_view bytes) { ::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// This process holds the crowd's end of every connection.
void raise_own_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(ProxyServerDescriptors, CrowdOfIdleAndHalfSentConnectionsLeavesRoomForTheSession) {
  constexpr std::size_t crowd_size = 1500;
  raise_own_limit(4096);
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  const std::size_t baseline = server.descriptors();  // the listener included

  Crowd crowd;
  ASSERT_TRUE(crowd.connect(server.port(), crowd_size)) << "this process needs " << crowd_size << " descriptors";
  ASSERT_TRUE(crowd.await_handshakes());
  // Nothing, half a head, or a request without the secret whose 401 leaves the connection kept alive.
  const std::string sent[] = {
      "",
      "GET /v1/tools HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Korv",
      "GET /v1/tools HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  for (std::size_t i = 0; i < crowd.size(); ++i) crowd.send(i, sent[i % 3]);
  EXPECT_LE(server.descriptors(), baseline + connection_cap);

  Client session(server.port());
  ASSERT_TRUE(session.connected());
  ASSERT_TRUE(session.send_request(http::verb::post, "/v1/tool-calls", server.auth(), "{}"));
  ASSERT_TRUE(session.readable_within(safety));
  auto res = session.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ(res->body(), R"({"size":2})");
  EXPECT_LE(server.descriptors(), baseline + connection_cap);

  crowd.close_all();
  session.close();
  EXPECT_EQ(server.await_descriptors(baseline), baseline);
}

TEST(ProxyServerDescriptors, OutOfDescriptorsTheListenerPausesAndAcceptsAgainAfterwards) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  const std::size_t baseline = server.descriptors();
  ASSERT_TRUE(server.command(fill_command));

  Client session(server.port());  // waits in the listen queue: the server has no descriptor for it
  ASSERT_TRUE(session.connected());
  ASSERT_TRUE(session.send_request(http::verb::get, "/v1/tools", server.auth()));
  // Every accept fails while the descriptors are gone; between attempts the listener must sleep.
  const auto cpu_before = server.cpu_time();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  EXPECT_LT(server.cpu_time() - cpu_before, wall / 5);

  ASSERT_TRUE(server.command(release_command));
  ASSERT_TRUE(session.readable_within(safety));
  auto res = session.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  session.close();
  EXPECT_EQ(server.await_descriptors(baseline), baseline);
}

}  // namespace
}  // namespace korvel::proxy
