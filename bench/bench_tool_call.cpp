// One tool call over loopback HTTP with keep-alive, through TurnProxy to a relay that answers at once
// (p50 and p99 per call), and 50 concurrent connections for 10 seconds against one session's server
// (errors, and the process's resident memory before and after).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/uuid/random_generator.hpp>

#include "fixtures/tool_session.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using korvel::bench::Session;

// A blocking keep-alive client.
class Client {
 public:
  Client(unsigned short port, std::string secret) : socket_(io_), secret_(std::move(secret)) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
  }
  // The status, or 0 on a transport failure; `reply` receives the body.
  unsigned exchange(http::verb method, const char* target, std::string body, std::string* reply = nullptr) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("X-Korvel-Session", secret_);
    req.body() = std::move(body);
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return 0;
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res, ec);
    if (ec) return 0;
    if (reply) *reply = std::move(res.body());
    return res.result_int();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string secret_;
};

const std::string call_body = R"({"arguments":{"path":"src/main.cpp"},"call_id":"c-0123456789abcdef0123456789abcdef","name":"read_file"})";

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * (v.size() - 1));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

// One worker thread for the server ("one core"); the client runs on the benchmark's thread.
void BM_ToolCallKeepAlive(benchmark::State& state) {
  Session s(1);
  Client c(s.port(), s.secret);
  std::vector<double> us;
  us.reserve(1 << 20);
  std::size_t n = 0, errors = 0;
  std::string reply;
  for (auto _ : state) {
    if (++n % korvel::relay::TurnProxy::max_calls_per_turn == 0) s.proxy->begin_turn(boost::uuids::uuid{});
    auto t0 = Clock::now();
    unsigned status = c.exchange(http::verb::post, "/v1/tool-calls", call_body, &reply);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (status != 200 || reply.find("\"is_error\":false") == std::string::npos) ++errors;
  }
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_ToolCallKeepAlive)->MinTime(3.0)->UseRealTime();

// 50 connections, each alternating tool list and tool call for 10 seconds. A turn driver opens a new
// turn every millisecond so the 40-call limit seldom bites; replies refused by the limit are counted
// apart from errors (transport failures, statuses other than 200, other tool errors).
void BM_Load50Connections(benchmark::State& state) {
  for (auto _ : state) {
    Session s(2);
    long rss_before = rss_kib();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> requests{0}, errors{0}, limited{0};
    std::thread turns([&] {
      while (!stop) {
        s.proxy->begin_turn(boost::uuids::random_generator()());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> clients;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 50; ++i) {
      clients.emplace_back([&] {
        Client c(s.port(), s.secret);
        for (std::size_t k = 0; Clock::now() < deadline; ++k) {
          std::string reply;
          unsigned status = k % 2 ? c.exchange(http::verb::get, "/v1/tools", {}, &reply)
                                  : c.exchange(http::verb::post, "/v1/tool-calls", call_body, &reply);
          ++requests;
          if (status == 0) {
            ++errors;
            return;  // the connection is gone; stop this client
          }
          if (reply.find("tool_execution_limit") != std::string::npos) {
            ++limited;
          } else if (status != 200 || reply.find("\"is_error\":true") != std::string::npos) {
            ++errors;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    stop = true;
    turns.join();
    long rss_after = rss_kib();
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["limited"] = static_cast<double>(limited);
    state.counters["rss_before_kib"] = static_cast<double>(rss_before);
    state.counters["rss_after_kib"] = static_cast<double>(rss_after);
  }
}
BENCHMARK(BM_Load50Connections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
