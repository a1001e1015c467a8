// The interface through which the tool server gets its answers (the session's TurnProxy).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

// Ends the wait of the request being handled: whatever the request's coroutine awaits when the
// interrupt is called gets a terminal cancellation, and the coroutine's cancellation state stays
// cancelled until the handler resets it. Call it on executor() only, and only while the handler
// awaits; it keeps the signal's owner (the connection) alive while it is held.
class Interrupt {
  boost::asio::any_io_executor executor_;
  std::shared_ptr<void> owner_;
  boost::asio::cancellation_signal* signal_ = nullptr;

 public:
  Interrupt(boost::asio::any_io_executor executor, std::shared_ptr<void> owner,
            boost::asio::cancellation_signal& signal)
      : executor_(std::move(executor)), owner_(std::move(owner)), signal_(&signal) {}

  const boost::asio::any_io_executor& executor() const { return executor_; }
  void operator()() const { signal_->emit(boost::asio::cancellation_type::terminal); }
};

class ProxyHandler {
 public:
  virtual ~ProxyHandler() = default;
  // GET /v1/tools.
  virtual boost::asio::awaitable<Reply> list_tools() = 0;
  // POST /v1/tool-calls with the collected body bytes (at most 266,240). `interrupt` ends the
  // request's wait, for a handler that bounds it.
  virtual boost::asio::awaitable<Reply> call_tool(std::string body, Interrupt interrupt) = 0;
};

}  // namespace korvel::proxy
