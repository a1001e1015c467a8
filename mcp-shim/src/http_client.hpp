// Plain HTTP/1.1 exchanges with one loopback endpoint (Beast): no TLS, no proxy, no redirects,
// one fresh connection per exchange, which is dropped when the exchange ends or its deadline passes.
#pragma once

#include <chrono>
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

class HttpClient {
  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::string host_header_;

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
  // The body is read whole, up to kMaxReplyBodyBytes.
  boost::asio::awaitable<boost::system::result<HttpReply, HttpError>> exchange(Request request) const;
};

// True when the text may be sent as an HTTP header value (no control characters but tab).
bool is_header_value(std::string_view text);

}  // namespace korvel::mcp::host_client
