#include "http_client.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace korvel::mcp::host_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr std::string_view kPrefix = "http://127.0.0.1:";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

HttpClient::HttpClient(asio::any_io_executor executor, tcp::endpoint endpoint)
    : executor_(std::move(executor)),
      endpoint_(endpoint),
      host_header_("127.0.0.1:" + std::to_string(endpoint.port())) {}

std::optional<HttpClient> HttpClient::create(asio::any_io_executor executor, std::string_view base_url) {
  if (!base_url.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = base_url.substr(kPrefix.size());
  while (digits.ends_with('/')) digits.remove_suffix(1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return HttpClient(std::move(executor), tcp::endpoint(asio::ip::address_v4::loopback(),
                                                       static_cast<unsigned short>(port)));
}

bool is_header_value(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

namespace {

// The path and query of an absolute http URL ("/" when it has none).
std::string target_of(std::string_view url) {
  std::size_t authority = url.find("//");
  std::size_t slash = url.find('/', authority == std::string_view::npos ? 0 : authority + 2);
  if (slash == std::string_view::npos) return "/";
  return std::string(url.substr(slash));
}

}  // namespace

// A socket and the deadline of the exchange that uses it: one timer wait per exchange, which closes
// the socket when it passes (each read and write of a timed stream would move a timer instead).
// Shared with the timer's handler, which may run after the exchange has ended: it acts only for the
// exchange that set it.
struct Connection {
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
  std::uint64_t exchange = 0;  // counts the exchanges begun and ended on it

  explicit Connection(const asio::any_io_executor& executor) : socket(executor), timer(executor) {}

  static void watch(const std::shared_ptr<Connection>& self, std::chrono::steady_clock::time_point deadline) {
    const std::uint64_t mine = ++self->exchange;
    self->timer.expires_at(deadline);
    self->timer.async_wait([self, mine](const boost::system::error_code& ec) {
      if (ec || self->exchange != mine) return;
      self->timed_out = true;
      boost::system::error_code ignored;
      self->socket.close(ignored);
    });
  }
  void unwatch() {
    ++exchange;
    timer.cancel();
  }
  HttpError failure() const { return timed_out ? HttpError::timeout : HttpError::unavailable; }
  // Open, and nothing unasked-for waiting on it: a peek that would block.
  bool still_open() {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

std::shared_ptr<Connection> HttpClient::take_idle() {
  std::shared_ptr<Connection> conn = std::move(idle_);
  if (!conn) return nullptr;
  if (std::chrono::steady_clock::now() - idle_since_ < kReuseIdleFor && conn->socket.is_open() && conn->still_open())
    return conn;
  boost::system::error_code ignored;
  conn->socket.close(ignored);
  return nullptr;
}

asio::awaitable<boost::system::result<HttpReply, HttpError>> HttpClient::exchange(Request request) {
  if (request.deadline && *request.deadline <= std::chrono::steady_clock::now()) co_return HttpError::timeout;
  http::request<http::string_body> req(request.method, target_of(request.url), 11);
  req.set(http::field::host, host_header_);
  req.set("X-Korvel-Session", request.session);
  if (request.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(*request.json_body);
  }
  req.prepare_payload();

  std::shared_ptr<Connection> conn = take_idle();
  bool kept = conn != nullptr;
  for (;;) {
    if (!conn) conn = std::make_shared<Connection>(executor_);
    struct Unwatch {  // the timer's handler keeps the connection; cancelling lets it go
      std::shared_ptr<Connection> conn;
      ~Unwatch() { conn->unwatch(); }
    } unwatch{conn};
    if (request.deadline) Connection::watch(conn, *request.deadline);
    tcp::socket& socket = conn->socket;

    if (!kept) {
      auto [connect_ec] = co_await socket.async_connect(endpoint_, kTuple);
      if (connect_ec) co_return conn->failure();
      // The request goes out in one gather write, but a large one may take several sends: without
      // this, the last piece would wait for the host's delayed acknowledgement.
      boost::system::error_code no_delay_ec;
      socket.set_option(tcp::no_delay(true), no_delay_ec);
    }
    auto [write_ec, written] = co_await http::async_write(socket, req, kTuple);

    // Room for large reads: an empty flat_buffer would take a large body about 512 bytes at a time.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    boost::system::error_code read_ec = write_ec;
    if (!write_ec) {
      buffer.reserve(64 * 1024);
      parser.header_limit(1024 * 1024);
      parser.body_limit(std::uint64_t{kMaxReplyBodyBytes});
      auto [ec, read] = co_await http::async_read(socket, buffer, parser, kTuple);
      read_ec = ec;
    }
    if (!read_ec && !conn->timed_out) {
      const bool keep = parser.keep_alive();
      auto reply = parser.release();
      if (keep) {
        idle_ = conn;
        idle_since_ = std::chrono::steady_clock::now();
      } else {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      }
      co_return HttpReply{reply.result_int(), std::move(reply.body())};
    }
    if (!kept || conn->timed_out || parser.got_some() || buffer.size() > 0) co_return conn->failure();
    // The kept connection was closed by the host before it took the request: a fresh one.
    boost::system::error_code ignored;
    socket.close(ignored);
    conn.reset();
    kept = false;
  }
}


}  // namespace korvel::mcp::host_client
