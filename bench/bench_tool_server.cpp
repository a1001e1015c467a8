// The tool server against the floor, in one run with interleaved measurements:
// - one 262 KB tool call against a TCP echo of the same request bytes over loopback (p50 of each and
//   their ratio, lower is better);
// - 50 kept-alive connections alternating tool list and tool call against one worker, beside a minimal
//   Beast server doing no work on one thread under the same load (requests per second, and the
//   median of the interleaved pairs' ratios, higher is better).
// Run: build/bench/bench/bench_tool_server --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "fixtures/tool_session.hpp"
#include "fixtures/ratios.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using korvel::bench::Session;

// Keeps the calling thread on one CPU, when the machine has enough of them that the two servers (one
// CPU, taken in turn) and the load (two more) need not share; on a smaller machine threads go where
// the system puts them.
void pin_to(unsigned cpu) {
  if (std::thread::hardware_concurrency() < 4) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}
constexpr unsigned server_cpu = 1;
constexpr unsigned first_load_cpu = 2;

int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `out` while reading what comes back, until `complete` says the reply is whole; the reply's
// length, or 0 when the peer closed first.
std::size_t exchange(int fd, std::string_view out, std::string& in,
                     const std::function<std::size_t(std::string_view)>& complete) {
  in.clear();
  std::size_t sent = 0;
  char chunk[64 * 1024];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    ::poll(&p, 1, -1);
    if ((p.revents & POLLOUT) && sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) return 0;
      if (n > 0) in.append(chunk, static_cast<std::size_t>(n));
      if (std::size_t whole = complete(in); whole && sent == out.size()) return whole;
    }
  }
}

// A listening socket on 127.0.0.1 with a port the system picks.
struct Listening {
  int fd = -1;
  unsigned short port = 0;
  Listening() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen");
    port = ntohs(addr.sin_port);
  }
  ~Listening() { ::close(fd); }
};

// The floor of one exchange: a thread per connection writing back every byte it reads.
class EchoServer {
  Listening listening_;
  std::thread acceptor_;
  std::vector<std::thread> conns_;

 public:
  EchoServer() {
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listening_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns_.emplace_back([fd] {
          std::vector<char> chunk(64 * 1024);
          for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;)
            for (ssize_t off = 0; off < n;) {
              ssize_t w = ::send(fd, chunk.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          ::close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listening_.fd, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();  // the clients have closed their ends by now
  }
  unsigned short port() const { return listening_.port; }
};

// A minimal Beast server doing no work: every request read whole, every reply the same small body.
class MinimalBeastServer {
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::thread thread_;

  static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, nothrow);
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"ok":true})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, w] = co_await http::async_write(socket, res, nothrow);
      if (wec) co_return;
    }
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

 public:
  MinimalBeastServer() {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] {
      pin_to(server_cpu);
      io_.run();
    });
  }
  ~MinimalBeastServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
};

// One 262 KB tool call (arguments at the 262,144-byte limit) on a kept-alive connection, and the same
// request bytes echoed back by a TCP echo: ours first, then the echo, in every iteration. The argument
// is source-like text (argument 1) or plain letters (argument 0), which shows the server's JSON work
// on escapes apart from its transport.
void BM_LargeCallVsTcpEcho(benchmark::State& state) {
  Session s(1);
  EchoServer echo;
  const std::string request = korvel::bench::request_bytes(
      "POST", "/v1/tool-calls", s.secret, korvel::bench::call_body(262'144, state.range(0) != 0));
  int ours = connect_loopback(s.port());
  int floor = connect_loopback(echo.port());
  std::string in;
  std::vector<double> ours_us, echo_us;
  std::size_t errors = 0;
  auto whole_echo = [&](std::string_view got) { return got.size() >= request.size() ? got.size() : 0; };
  for (auto _ : state) {
    s.next_turn();
    auto t0 = Clock::now();
    std::size_t n = exchange(ours, request, in, korvel::bench::response_length);
    auto t1 = Clock::now();
    if (n == 0 || in.find("\"is_error\":false") == std::string::npos) ++errors;
    if (exchange(floor, request, in, whole_echo) != request.size()) ++errors;
    auto t2 = Clock::now();
    ours_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    echo_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  ::close(ours);
  ::close(floor);
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["ours_p50_us"] = korvel::bench::median(ours_us);
  state.counters["echo_p50_us"] = korvel::bench::median(echo_us);
  state.counters["ratio"] = korvel::bench::median(ours_us) / korvel::bench::median(echo_us);
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_LargeCallVsTcpEcho)->ArgName("source_like")->Arg(1)->Arg(0)->MinTime(2.0)->UseRealTime();

// Load from `threads` threads, each keeping its share of `connections` busy with one request at a
// time, cycling through `requests`, for `duration`; the number of whole replies. `on_reply` sees
// each reply's bytes, and nothing for a connection the server closed.
std::size_t load(unsigned short port, const std::vector<std::string>& requests, int connections, int threads,
                 Clock::duration duration, const std::function<void(std::string_view)>& on_reply) {
  std::atomic<std::size_t> replies{0};
  const auto deadline = Clock::now() + duration;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t, share = connections / threads] {
      pin_to(first_load_cpu + static_cast<unsigned>(t));
      struct Conn {
        int fd;
        std::size_t next = 0;  // index into requests
        std::string in;
      };
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<Conn> conns;
      conns.reserve(static_cast<std::size_t>(share));
      for (int i = 0; i < share; ++i) conns.push_back(Conn{connect_loopback(port), static_cast<std::size_t>(i), {}});
      for (std::size_t i = 0; i < conns.size(); ++i) {
        epoll_event ev{EPOLLIN, {.u64 = i}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
        const std::string& req = requests[conns[i].next % requests.size()];
        ::send(conns[i].fd, req.data(), req.size(), MSG_NOSIGNAL);  // small: taken whole
      }
      std::size_t mine = 0;
      epoll_event events[64];
      char chunk[16 * 1024];
      while (Clock::now() < deadline) {
        int n = ::epoll_wait(ep, events, 64, 100);
        for (int e = 0; e < n; ++e) {
          Conn& c = conns[events[e].data.u64];
          ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN)) {  // the server closed it: counted out
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            on_reply({});
            continue;
          }
          if (got < 0) continue;
          c.in.append(chunk, static_cast<std::size_t>(got));
          while (std::size_t whole = korvel::bench::response_length(c.in)) {
            on_reply(std::string_view(c.in).substr(0, whole));
            c.in.erase(0, whole);
            ++mine;
            const std::string& req = requests[++c.next % requests.size()];
            ::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
          }
        }
      }
      for (auto& c : conns) ::close(c.fd);
      ::close(ep);
      replies += mine;
    });
  }
  for (auto& w : workers) w.join();
  return replies;
}

// 50 kept-alive connections alternating GET /v1/tools and a small POST /v1/tool-calls against one
// session's server on one worker, and the same load against a minimal Beast server: 0.3 s each per
// iteration, in alternating order. The ratio is the median of the iterations' ratios, so that a
// slow moment of a shared machine weighs on one pair only. Every 20th call reply opens a new turn,
// so that the per-turn limit seldom answers; replies it does answer are counted as "limited".
void BM_KeepAlive50VsMinimalBeast(benchmark::State& state) {
  Session s(1);
  // Both servers run on the same CPU, in turn.
  boost::asio::co_spawn(
      s.rt.executor(), []() -> boost::asio::awaitable<void> { pin_to(server_cpu); co_return; },
      boost::asio::use_future)
      .get();
  MinimalBeastServer floor;
  const std::string small_call =
      R"({"arguments":{"path":"src/main.cpp"},"call_id":"c-0123456789abcdef0123456789abcdef","name":"read_file"})";
  const std::vector<std::string> requests = {
      korvel::bench::request_bytes("GET", "/v1/tools", s.secret, ""),
      korvel::bench::request_bytes("POST", "/v1/tool-calls", s.secret, small_call)};
  std::atomic<std::size_t> calls{0}, limited{0}, errors{0};
  auto check = [&](std::string_view reply) {
    if (!reply.starts_with("HTTP/1.1 200")) ++errors;
    if (reply.find("\"call_id\"") == std::string_view::npos) return;  // the tool list
    if (reply.find("tool_execution_limit") != std::string_view::npos) ++limited;
    if (++calls % 20 == 0) s.next_turn();
  };
  constexpr auto slice = std::chrono::milliseconds(300);
  double ours_total = 0, floor_total = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto ours = [&] { return static_cast<double>(load(s.port(), requests, 50, 2, slice, check)); };
    auto bare = [&] { return static_cast<double>(load(floor.port(), requests, 50, 2, slice, [](std::string_view) {})); };
    double o = 0, f = 0;
    if (ratios.size() % 2 == 0) {
      o = ours();
      f = bare();
    } else {
      f = bare();
      o = ours();
    }
    ours_total += o;
    floor_total += f;
    ratios.push_back(f > 0 ? o / f : 0);
  }
  const double seconds = std::chrono::duration<double>(slice).count() * static_cast<double>(state.iterations());
  state.counters["ours_per_s"] = ours_total / seconds;
  state.counters["beast_per_s"] = floor_total / seconds;
  korvel::bench::report_pair_ratios(state, ratios, "ratio");
  state.counters["limited"] = static_cast<double>(limited);
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_KeepAlive50VsMinimalBeast)->Iterations(15)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
