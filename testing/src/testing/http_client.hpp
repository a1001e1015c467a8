// A blocking HTTP/1.1 test client on 127.0.0.1 (Beast over a plain socket, its own io_context), and a
// run time for the server under test.
#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace korvel::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using HttpResponse = http::response<http::string_body>;

struct Header {
  std::string name;
  std::string value;
};

// One keep-alive connection. Every call blocks; failures come back as an empty optional / false.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  std::optional<HttpResponse> request(http::verb method, std::string target, const std::vector<Header>& headers,
                                      std::string body = {}) {
    if (!send_request(method, std::move(target), headers, std::move(body))) return std::nullopt;
    return read_response(method == http::verb::head);
  }

  // Writes a request without waiting for its reply.
  bool send_request(http::verb method, std::string target, const std::vector<Header>& headers,
                    std::string body = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& h : headers) req.insert(h.name, h.value);
    req.body() = std::move(body);
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, req, ec);
    return !ec;
  }

  // Sends raw bytes as they are.
  bool send_raw(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  std::optional<HttpResponse> read_response(bool to_head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(to_head);
    parser.body_limit(16 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  // True when a reply byte or the end of the stream is there within `bound`: a safety net, so that
  // a server that never answers fails the test instead of hanging it.
  bool readable_within(std::chrono::milliseconds bound) {
    if (buffer_.size() > 0) return true;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
  }

  // True when the server closes the connection within `bound`.
  bool closed_within(std::chrono::milliseconds bound) { return readable_within(bound) && closed_by_peer(); }

  // True when the server has closed the connection (a read sees end of stream or a reset).
  bool closed_by_peer() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Every byte the server sends until it closes the connection.
  std::string read_to_end() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

// One request on a fresh connection.
inline std::optional<HttpResponse> fetch(unsigned short port, http::verb method, std::string target,
                                         const std::vector<Header>& headers, std::string body = {}) {
  Client c(port);
  if (!c.connected()) return std::nullopt;
  return c.request(method, std::move(target), headers, std::move(body));
}

}  // namespace korvel::testing
