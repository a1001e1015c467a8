#include "proxy/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace korvel::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Beast reads into a flat buffer as much as its spare capacity, at least 512 bytes: with this much
// reserved, a large body comes in a few reads instead of hundreds.
constexpr std::size_t body_read_reserve = 64 * 1024;
// Reads while a head comes in: at least this much room, and at most what a body read takes.
constexpr std::size_t head_read_min = 4 * 1024;
constexpr std::size_t head_read_max = body_read_reserve;
constexpr auto linger_bound = std::chrono::seconds(2);
constexpr std::size_t linger_budget = 4 * 1024 * 1024;

bool expects_continue(const http::request_header<>& head) {
  return beast::iequals(head[http::field::expect], "100-continue");
}

}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<const ProxyState> state, const ServerOptions& options)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      state_(std::move(state)),
      options_(options),
      opened_(Clock::now()),
      waiting_since_(std::max<Clock::rep>(1, opened_.time_since_epoch().count())) {}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  arm(opened_ + options_.head_timeout);
  while (co_await serve_one()) {
  }
  close();
}

void Connection::stop() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->phase_ == Phase::waiting) self->close();
  });
}

void Connection::abort() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    self->aborted_ = true;
    if (self->phase_ != Phase::handling) self->close();
  });
}

void Connection::evict() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::waiting || self->phase_ == Phase::lingering) self->close();
  });
}

void Connection::enter(Phase phase) {
  phase_ = phase;
  const bool idle = phase == Phase::waiting || phase == Phase::lingering;
  waiting_since_.store(idle ? std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()) : 0,
                       std::memory_order_relaxed);
}

void Connection::arm(Clock::time_point at) {
  deadline_ = at;
  if (at < timer_expiry_) wait_timer(at);  // else the wait under way wakes first and looks again
}

void Connection::disarm() { deadline_ = Clock::time_point::max(); }

// Moves the timer to `at`; a wait it replaces wakes as aborted and is ignored.
void Connection::wait_timer(Clock::time_point at) {
  timer_expiry_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), wait = ++timer_wait_](beast::error_code) {
    if (wait == self->timer_wait_) self->on_timer();
  });
}

void Connection::on_timer() {
  timer_expiry_ = Clock::time_point::max();
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return wait_timer(deadline_);
  deadline_ = Clock::time_point::max();
  expire();
}

void Connection::expire() {
  if (phase_ == Phase::body) {
    // The body read sees the end of the stream and fails, so the peer still gets its 413.
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_receive, ignored);
  } else if (phase_ == Phase::waiting || phase_ == Phase::lingering) {
    close();
  }
}

void Connection::close() {
  disarm();
  ++timer_wait_;
  timer_expiry_ = Clock::time_point::max();
  timer_.cancel();
  waiting_since_.store(0, std::memory_order_relaxed);
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// One request and its reply; true when the connection may carry another.
asio::awaitable<bool> Connection::serve_one() {
  if (stopping_) co_return false;
  if (!co_await read_head()) co_return false;  // peer closed, a deadline, garbage or an oversized head
  enter(Phase::handling);

  const http::request_header<>& head = request_->get().base();
  const bool wants_keep_alive = request_->keep_alive();
  body_complete_ = request_->is_done();
  Answer answer = co_await handle(*state_, head, *this);

  bool keep = wants_keep_alive && body_complete_ && !stopping_;
  enter(Phase::replying);
  // Head and body go out in one gather write.
  const std::string reply = reply_head(head.version(), answer.status, answer.body.size(), keep);
  const std::array<asio::const_buffer, 2> pieces{
      asio::buffer(reply), head.method() == http::verb::head ? asio::const_buffer{} : asio::buffer(answer.body)};
  auto [wec, written] = co_await asio::async_write(socket_, pieces, nothrow);
  if (wec) co_return false;
  if (!body_complete_ && !aborted_) co_await linger();
  co_return keep;
}

// True when a whole head has been read. The first request's deadline runs from the connection (armed
// in run()); a later one's from its first byte, after an idle wait of its own. The head is parsed
// from the buffer as it fills, so a request that came whole (or was pipelined behind the last one)
// costs one read or none; body bytes read with it stay in buffer_.
asio::awaitable<bool> Connection::read_head() {
  request_.emplace();
  request_->body_limit(std::numeric_limits<std::uint64_t>::max());  // the route decides the limit
  bool idle = false;  // waiting for the first byte of a later request
  if (!std::exchange(first_request_, false)) {
    enter(Phase::waiting);
    idle = buffer_.size() == 0;
    arm(Clock::now() + (idle ? options_.idle_timeout : options_.head_timeout));
  }
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(request_->put(buffer_.data(), ec));
      if (ec && ec != http::error::need_more) break;  // garbage or an oversized head
      if (request_->is_header_done()) {
        disarm();
        // A deadline, stop or eviction may have closed the socket just as the head came in.
        co_return socket_.is_open();
      }
    }
    const std::size_t room = buffer_.capacity() - buffer_.size();
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(std::clamp(room, head_read_min, head_read_max)),
                                                    nothrow);
    if (ec) break;
    buffer_.commit(n);
    if (std::exchange(idle, false)) arm(Clock::now() + options_.head_timeout);
  }
  disarm();
  co_return false;
}

// The client may still be sending a body that will never be read: closing now would reset the
// connection and could destroy the reply before the client reads it. So stop sending and swallow
// what still comes, for a bounded time and amount.
asio::awaitable<void> Connection::linger() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  enter(Phase::lingering);
  arm(Clock::now() + linger_bound);
  std::size_t swallowed = 0;
  std::vector<char> scratch(16 * 1024);
  while (swallowed < linger_budget) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), nothrow);
    if (rec) break;
    swallowed += n;
  }
  disarm();
}

asio::awaitable<std::optional<std::string>> Connection::read_body(std::size_t limit) {
  http::request_parser<http::string_body>& parser = *request_;
  if (parser.is_done()) co_return std::string{};
  const auto length = parser.content_length();
  if (length && *length > limit) co_return std::nullopt;
  parser.body_limit(limit);
  enter(Phase::body);
  arm(Clock::now() + options_.body_timeout);
  beast::error_code ec;
  if (expects_continue(parser.get())) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(go_on), nothrow);
  }
  std::string body;
  bool read = false;
  if (!ec && length) {
    read = co_await read_known_length(body, static_cast<std::size_t>(*length));
  } else if (!ec) {
    buffer_.reserve(body_read_reserve);
    std::tie(ec, std::ignore) = co_await http::async_read(socket_, buffer_, parser, nothrow);
    read = !ec;
    if (read) body = std::move(parser.get().body());
  }
  disarm();
  enter(Phase::handling);
  if (!read) co_return std::nullopt;
  body_complete_ = true;
  co_return body;
}

// A body of known length goes straight from the socket into its string: what the head's read took
// of it first, then the rest in reads as large as the socket gives. Bytes after it stay in buffer_
// for the next request.
asio::awaitable<bool> Connection::read_known_length(std::string& body, std::size_t length) {
  body.resize(length);
  const std::size_t have = std::min(length, buffer_.size());
  asio::buffer_copy(asio::buffer(body), buffer_.data(), have);
  buffer_.consume(have);
  if (have == length) co_return true;
  auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(body.data() + have, length - have), nothrow);
  co_return !ec;
}

}  // namespace korvel::proxy
