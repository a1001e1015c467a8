// The single request handler of the loopback tool API: secret header check, routing, body limit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proxy/handler.hpp"

namespace korvel::proxy {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

inline constexpr std::string_view session_header = "X-Korvel-Session";
inline constexpr std::size_t max_call_body = 266'240;  // 4,096 bytes above the arguments limit

// The handler's shared state, immutable after the server starts.
struct ProxyState {
  std::string secret;
  std::shared_ptr<ProxyHandler> handler;
};

// The body of the request being handled, read only when the route needs it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, or nothing when it is longer than `limit` or cannot be read.
  virtual boost::asio::awaitable<std::optional<std::string>> read_body(std::size_t limit) = 0;
};

// An HTTP reply with the given status and the body {"error":{"code":<code>}}.
Response error_response(unsigned status, std::string_view code);
// An HTTP reply carrying a handler's reply value; a reply's written text moves into the body.
Response reply_response(Reply reply);

// True when exactly one session header is present and equals the secret (compared without early exit).
bool authorized(const http::request_header<>& head, std::string_view secret);
// The path of the request target without its query; "/" for an empty path.
std::string_view target_path(std::string_view target);

// Answers one request; the version and keep-alive of the reply are the caller's business.
boost::asio::awaitable<Response> handle(const ProxyState& state, const http::request_header<>& head,
                                        BodySource& body);

}  // namespace korvel::proxy
