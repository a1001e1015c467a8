// The single request handler of the loopback tool API: secret header check, routing, body limit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "proxy/handler.hpp"

namespace korvel::proxy {

namespace http = boost::beast::http;

// What the server sends back: the status and the body's JSON text.
struct Answer {
  unsigned status = 200;
  std::string body;
};

inline constexpr std::string_view session_header = "X-Korvel-Session";
inline constexpr std::size_t max_call_body = 266'240;  // 4,096 bytes above the arguments limit

// The handler's shared state, immutable after the server starts.
struct ProxyState {
  std::string secret;
  std::shared_ptr<ProxyHandler> handler;
};

// The request being handled: its body, read only when the route needs it, and the interrupt of its
// wait.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // The whole body, or nothing when it is longer than `limit` or cannot be read.
  virtual boost::asio::awaitable<std::optional<std::string>> read_body(std::size_t limit) = 0;
  virtual Interrupt interrupt() = 0;
};

// The given status with the body {"error":{"code":<code>}}.
Answer error_answer(unsigned status, std::string_view code);
// A handler's reply value as sent; a reply's written text moves into the body.
Answer answer_of(Reply reply);
// The head of a reply with a JSON body of `body_size` bytes, byte for byte as Beast writes it for a
// response of that status and HTTP version whose fields are set in the order Content-Type, keep-alive,
// payload size.
std::string reply_head(unsigned version, unsigned status, std::size_t body_size, bool keep_alive);

// True when exactly one session header is present and equals the secret (compared without early exit).
bool authorized(const http::request_header<>& head, std::string_view secret);
// The path of the request target without its query; "/" for an empty path.
std::string_view target_path(std::string_view target);

// Answers one request; the version and keep-alive of the reply are the caller's business.
boost::asio::awaitable<Answer> handle(const ProxyState& state, const http::request_header<>& head,
                                      RequestSource& request);

}  // namespace korvel::proxy
