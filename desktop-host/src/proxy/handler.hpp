// The interface through which the tool server gets its answers (the session's TurnProxy).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace korvel::proxy {

// A reply value: the JSON body and the HTTP status that the server writes unchanged.
struct Reply {
  boost::json::value body;
  unsigned status = 200;
  std::string written;  // when not empty, the body's text as our writer writes it; `body` is unused

  Reply() = default;
  Reply(boost::json::value b, unsigned s) : body(std::move(b)), status(s) {}
  static Reply text(std::string t, unsigned s) {
    Reply r;
    r.status = s;
    r.written = std::move(t);
    return r;
  }
};

class ProxyHandler {
 public:
  virtual ~ProxyHandler() = default;
  // GET /v1/tools.
  virtual boost::asio::awaitable<Reply> list_tools() = 0;
  // POST /v1/tool-calls with the collected body bytes (at most 266,240).
  virtual boost::asio::awaitable<Reply> call_tool(std::string body) = 0;
};

}  // namespace korvel::proxy
