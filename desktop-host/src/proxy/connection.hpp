// Serves one accepted socket of the tool server: requests one after another (keep-alive) until the
// peer closes, a read or write fails, or a graceful stop reaches it between two requests.
//
// Invariants: all members are touched on the connection's own strand only (stop() posts there); the
// connection keeps its ProxyState (and so the session's handler) alive until its last reply is written.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proxy/handle.hpp"

namespace korvel::proxy {

class Connection : public BodySource, public std::enable_shared_from_this<Connection> {
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const ProxyState> state_;
  std::optional<http::request_parser<http::empty_body>> head_;
  bool body_complete_ = false;  // the current request's body has been consumed entirely
  bool reading_head_ = false;   // idle between requests (or inside one's head): a stop closes now
  bool stopping_ = false;

 public:
  // `socket` must already run on a strand of its own.
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ProxyState> state);

  boost::asio::any_io_executor executor() { return stream_.get_executor(); }
  boost::asio::awaitable<void> run();
  // Graceful stop: closes the socket when no request is in progress, else after that request's reply.
  void stop();

  boost::asio::awaitable<std::optional<std::string>> read_body(std::size_t limit) override;

 private:
  boost::asio::awaitable<bool> serve_one();
  boost::asio::awaitable<void> linger();
  void close();
};

}  // namespace korvel::proxy
