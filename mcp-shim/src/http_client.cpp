#include "http_client.hpp"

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

// The socket of one exchange and its deadline: one timer wait for the whole exchange, which closes
// the socket when it passes (each read and write of a timed stream would move a timer instead).
// Shared with the timer's handler, which may run after the exchange has ended.
struct Connection {
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;

  explicit Connection(const asio::any_io_executor& executor) : socket(executor), timer(executor) {}

  static void watch(const std::shared_ptr<Connection>& self, std::chrono::steady_clock::time_point deadline) {
    self->timer.expires_at(deadline);
    self->timer.async_wait([self](const boost::system::error_code& ec) {
      if (ec) return;
      self->timed_out = true;
      boost::system::error_code ignored;
      self->socket.close(ignored);
    });
  }
  HttpError failure() const { return timed_out ? HttpError::timeout : HttpError::unavailable; }
};

}  // namespace

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (operator new and
// delete of awaitable_frame_base do match).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<boost::system::result<HttpReply, HttpError>> HttpClient::exchange(Request request) const {
  auto conn = std::make_shared<Connection>(executor_);
  struct Unwatch {  // the timer's handler keeps the connection; cancelling lets it go
    Connection& conn;
    ~Unwatch() { conn.timer.cancel(); }
  } unwatch{*conn};
  if (request.deadline) {
    if (*request.deadline <= std::chrono::steady_clock::now()) co_return HttpError::timeout;
    Connection::watch(conn, *request.deadline);
  }
  tcp::socket& socket = conn->socket;

  auto [connect_ec] = co_await socket.async_connect(endpoint_, kTuple);
  if (connect_ec) co_return conn->failure();
  // The request goes out in one gather write, but a large one may take several sends: without this,
  // the last piece would wait for the host's delayed acknowledgement.
  boost::system::error_code no_delay_ec;
  socket.set_option(tcp::no_delay(true), no_delay_ec);

  http::request<http::string_body> req(request.method, target_of(request.url), 11);
  req.set(http::field::host, host_header_);
  req.set("X-Korvel-Session", request.session);
  if (request.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(*request.json_body);
  }
  req.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(socket, req, kTuple);
  if (write_ec) co_return conn->failure();

  // Room for large reads: an empty flat_buffer would take a large body about 512 bytes at a time.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::string_body> parser;
  parser.header_limit(1024 * 1024);
  parser.body_limit(std::uint64_t{kMaxReplyBodyBytes});
  auto [read_ec, read] = co_await http::async_read(socket, buffer, parser, kTuple);
  if (read_ec || conn->timed_out) co_return conn->failure();

  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  auto reply = parser.release();
  co_return HttpReply{reply.result_int(), std::move(reply.body())};
}

#pragma GCC diagnostic pop

}  // namespace korvel::mcp::host_client
