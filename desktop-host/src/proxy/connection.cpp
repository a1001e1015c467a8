#include "proxy/connection.hpp"

#include <vector>
#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace korvel::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

bool expects_continue(const http::request_header<>& head) {
  return beast::iequals(head[http::field::expect], "100-continue");
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<const ProxyState> state)
    : stream_(std::move(socket)), state_(std::move(state)) {}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  while (co_await serve_one()) {
  }
  close();
}

void Connection::stop() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->reading_head_) self->close();
  });
}

void Connection::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

// One request and its reply; true when the connection may carry another.
asio::awaitable<bool> Connection::serve_one() {
  if (stopping_) co_return false;
  head_.emplace();
  head_->body_limit(std::numeric_limits<std::uint64_t>::max());  // the route decides the limit
  body_complete_ = false;
  reading_head_ = true;
  auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *head_, nothrow);
  reading_head_ = false;
  if (ec) co_return false;  // peer closed, garbage or an oversized head: a clean close

  // A copy, because reading the body moves the parser (and its header) into a body parser.
  const http::request_header<> head = head_->get().base();
  const bool wants_keep_alive = head_->keep_alive();
  if (head_->is_done()) body_complete_ = true;
  Response res = co_await handle(*state_, head, *this);

  bool keep = wants_keep_alive && body_complete_ && !stopping_;
  res.version(head.version());
  res.keep_alive(keep);
  res.prepare_payload();
  http::response_serializer<http::string_body> serializer(res);
  auto [wec, written] = head.method() == http::verb::head
                            ? co_await http::async_write_header(stream_, serializer, nothrow)
                            : co_await http::async_write(stream_, serializer, nothrow);
  if (!wec && !body_complete_) co_await linger();
  co_return !wec && keep;
}

// The client may still be sending a body that will never be read: closing now would reset the
// connection and could destroy the reply before the client reads it. So stop sending and swallow
// what still comes, for a bounded time and amount.
asio::awaitable<void> Connection::linger() {
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream_.expires_after(std::chrono::seconds(2));
  static constexpr std::size_t budget = 4 * 1024 * 1024;
  std::size_t swallowed = 0;
  std::vector<char> scratch(16 * 1024);
  while (swallowed < budget) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), nothrow);
    if (rec) break;
    swallowed += n;
  }
  stream_.expires_never();
}

asio::awaitable<std::optional<std::string>> Connection::read_body(std::size_t limit) {
  if (head_->is_done()) co_return std::string{};
  http::request_parser<http::string_body> parser(std::move(*head_));
  if (auto length = parser.content_length(); length && *length > limit) co_return std::nullopt;
  parser.body_limit(limit);
  if (expects_continue(parser.get())) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(go_on), nothrow);
    if (ec) co_return std::nullopt;
  }
  auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, nothrow);
  if (ec) co_return std::nullopt;
  body_complete_ = true;
  co_return std::move(parser.get().body());
}

}  // namespace korvel::proxy
