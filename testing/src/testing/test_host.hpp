// A small loopback HTTP host for tests, on a thread of its own: records every request and answers
// each with what the test's handler returns (a status and body, raw bytes, late, or never).
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace korvel::testing {

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::string> session;  // every X-Korvel-Session value
  std::string content_type;
  std::size_t connection = 0;  // which accepted connection carried it, from 1
};

struct Reply {
  unsigned status = 200;
  std::string body;
  std::optional<std::string> raw;  // sent as it is, then the connection is closed
  std::chrono::milliseconds delay{0};
  bool never = false;        // read the request, then say nothing
  std::uint64_t filler = 0;  // after raw: this many spaces, sent as fast as they are taken
  bool chunked = false;      // the filler as chunks of a chunked body, and its last chunk
  bool hold = false;         // after raw and filler: keep the connection open, saying nothing
};

inline Reply json_reply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class TestHost {
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
  std::function<Reply(const Seen&)> handler_;
  std::mutex mutex_;  // guards seen_
  std::vector<Seen> seen_;
  std::size_t accepted_ = 0;  // on the host's own thread only
  std::thread thread_;

  using tcp = boost::asio::ip::tcp;
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket), ++accepted_), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket, std::size_t connection) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
      if (ec) co_return;
      const auto& req = parser.get();
      Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {},
                std::string(req[http::field::content_type]), connection};
      auto [first, last] = req.equal_range("X-Korvel-Session");
      for (auto it = first; it != last; ++it) seen.session.emplace_back(it->value());
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      Reply reply = handler_(seen);
      if (reply.never || reply.delay.count() > 0) {
        boost::asio::steady_timer timer(io_, reply.never ? std::chrono::hours(1) : reply.delay);
        co_await timer.async_wait(kTuple);
      }
      std::string bytes = reply.raw ? *reply.raw
                                    : "HTTP/1.1 " + std::to_string(reply.status) +
                                          " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      auto [wec, w] = co_await boost::asio::async_write(socket, boost::asio::buffer(bytes), kTuple);
      if (wec) co_return;
      if (reply.filler > 0 && !co_await send_filler(socket, reply.filler, reply.chunked)) co_return;
      if (reply.hold) {
        boost::asio::steady_timer timer(io_, std::chrono::hours(1));
        co_await timer.async_wait(kTuple);
      }
      if (reply.raw) co_return;
    }
  }

  // False when the peer stopped taking them.
  static boost::asio::awaitable<bool> send_filler(tcp::socket& socket, std::uint64_t bytes, bool chunked) {
    const std::string spaces(64 * 1024, ' ');
    while (bytes > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, spaces.size()));
      std::string piece = spaces.substr(0, n);
      if (chunked) {
        char size[16];
        auto [end, ec] = std::to_chars(size, size + sizeof size, n, 16);
        piece = std::string(size, end) + "\r\n" + piece + "\r\n";
      }
      auto [ec, w] = co_await boost::asio::async_write(socket, boost::asio::buffer(piece), kTuple);
      if (ec) co_return false;
      bytes -= n;
    }
    if (chunked) {
      auto [ec, w] = co_await boost::asio::async_write(socket, boost::asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
      if (ec) co_return false;
    }
    co_return true;
  }

 public:
  explicit TestHost(std::function<Reply(const Seen&)> handler) : handler_(std::move(handler)) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestHost() {
    io_.stop();
    thread_.join();
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() { return seen().size(); }
};


// A tool list entry as the host sends it.
inline std::string tool_json(const std::string& name) {
  return R"({"description":"does )" + name + R"(","input_schema":{"type":"object"},"name":")" + name + R"("})";
}

}  // namespace korvel::testing
