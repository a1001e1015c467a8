// Serves one accepted socket of the tool server: requests one after another (keep-alive) until the
// peer closes, a read or write fails, a deadline passes, or a stop reaches it.
//
// Deadlines: a request head must be complete within head_timeout from the connection (first request)
// or from its first byte (later ones); a kept-alive connection waits at most idle_timeout for that
// byte; a body must arrive within body_timeout. A head or idle deadline closes the socket; a body
// deadline ends the body read, so the peer gets 413 before the close.
//
// The deadline is kept lazily: arming and disarming only record it, and the one timer is moved only
// when a deadline comes earlier than its wait; a wait that wakes before the deadline waits again. So a
// kept-alive request costs no timer update unless the deadlines shrink.
//
// Invariants: all members but waiting_since_ are touched on the connection's own strand only (stop(),
// abort() and evict() post there); the connection keeps its ProxyState (and so the session's handler)
// alive until its last reply is written. While the handler runs, nothing closes the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proxy/handle.hpp"
#include "proxy/options.hpp"

namespace korvel::proxy {

class Connection : public RequestSource, public std::enable_shared_from_this<Connection> {
  using Clock = std::chrono::steady_clock;
  enum class Phase {
    waiting,    // for a request head, or idle between requests
    handling,   // the request is in the handler
    body,       // reading the request body
    replying,   // writing the reply
    lingering,  // after the reply, swallowing a body that was not read
  };

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();     // max while disarmed
  Clock::time_point timer_expiry_ = Clock::time_point::max();  // of the wait under way, max if none
  std::uint64_t timer_wait_ = 0;  // which wait a waking timer belongs to
  std::shared_ptr<const ProxyState> state_;
  ServerOptions options_;
  Clock::time_point opened_;
  // The current request: its head, and its body when that comes chunked (a body of known length is
  // read straight into its string, see read_body).
  std::optional<http::request_parser<http::string_body>> request_;
  Phase phase_ = Phase::waiting;
  bool first_request_ = true;
  bool body_complete_ = false;  // the current request's body has been consumed entirely
  bool stopping_ = false;       // no further request after the current one
  bool aborted_ = false;        // and no lingering after its reply
  // Since when the connection waits for a head or lingers (steady ticks), 0 while it is busy: the
  // listener reads it, from its own strand, to pick the connection to drop when it is full.
  std::atomic<Clock::rep> waiting_since_;
  // Bound to run()'s coroutine where it is spawned: emitting it cancels what that coroutine awaits.
  boost::asio::cancellation_signal interrupt_;

 public:
  // `socket` must already run on a strand of its own.
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ProxyState> state,
             const ServerOptions& options);

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  // The slot that run()'s coroutine must be spawned with, so that interrupt() reaches it.
  boost::asio::cancellation_slot interrupt_slot() { return interrupt_.slot(); }
  boost::asio::awaitable<void> run();
  // Graceful stop: closes the socket when no request is in progress, else after that request's reply.
  void stop();
  // Hard stop: closes the socket unless the request is in the handler; such a request still gets its
  // reply, then the socket closes.
  void abort();
  // Closes the socket if the connection still waits for a head or lingers (the listener is full).
  void evict();
  // See waiting_since_; 0 while busy.
  Clock::rep waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }

  boost::asio::awaitable<std::optional<std::string>> read_body(std::size_t limit) override;
  Interrupt interrupt() override { return Interrupt(socket_.get_executor(), shared_from_this(), interrupt_); }

 private:
  boost::asio::awaitable<bool> serve_one();
  boost::asio::awaitable<bool> read_head();
  boost::asio::awaitable<void> linger();
  boost::asio::awaitable<bool> read_known_length(std::string& body, std::size_t length);
  void enter(Phase phase);
  void arm(Clock::time_point at);
  void disarm();
  void wait_timer(Clock::time_point at);
  void on_timer();
  void expire();
  void close();
};

}  // namespace korvel::proxy
