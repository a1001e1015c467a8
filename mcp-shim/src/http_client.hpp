// Plain HTTP/1.1 exchanges with one loopback endpoint (Beast): no TLS, no proxy, no redirects. A
// connection that the reply leaves open is kept for the next exchange while it stays open and has
// been idle a short while only; one whose deadline passes is dropped. For one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>

namespace korvel::mcp::host_client {

// Longest reply body that is read; a longer one (declared or sent) fails the exchange as unavailable.
inline constexpr std::size_t kMaxReplyBodyBytes = 64 * 1024 * 1024;

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

enum class HttpError {
  unavailable,  // not sent, no reply, or the reply could not be read
  timeout,      // the deadline passed first
};

struct Connection;

// How long an idle connection is kept for reuse: well inside the host's own idle bound.
inline constexpr std::chrono::seconds kReuseIdleFor{20};

class HttpClient {
  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::string host_header_;
  std::shared_ptr<Connection> idle_;  // the connection the last exchange left open, if any
  std::chrono::steady_clock::time_point idle_since_{};

  std::shared_ptr<Connection> take_idle();

  HttpClient(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint endpoint);

 public:
  // For a base URL "http://127.0.0.1:<port>"; none when it names no usable endpoint.
  static std::optional<HttpClient> create(boost::asio::any_io_executor executor, std::string_view base_url);

  struct Request {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string url;      // absolute, on this client's endpoint; only its path and query are sent
    std::string session;  // value of X-Korvel-Session, already checked as a header value
    std::optional<std::string> json_body;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // covers connect, send and read
  };
  // The body is read whole, up to kMaxReplyBodyBytes. A kept connection that fails before any of
  // the reply arrives (the host closed it while idle) is replaced by a fresh one, once.
  boost::asio::awaitable<boost::system::result<HttpReply, HttpError>> exchange(Request request);
};

// True when the text may be sent as an HTTP header value (no control characters but tab).
bool is_header_value(std::string_view text);

}  // namespace korvel::mcp::host_client
