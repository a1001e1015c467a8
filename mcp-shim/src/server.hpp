// The request loop of korvel-mcp: one line in, at most one reply line out, strictly one request at
// a time, each reply flushed before the next line is read; and the check of the host URL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/result.hpp>

#include "host_client.hpp"
#include "line_reader.hpp"

namespace korvel::mcp::server {

// Bytes of one input line, its line feed not counted.
inline constexpr std::size_t kMaxLineBytes = 1'048'576;

// "http://127.0.0.1:" and a port of 1 to 65535 in 1 to 5 digits, with at most one "/" after it
// (dropped); none otherwise. The digits are kept as given.
std::optional<std::string> loopback_base_url(std::string_view text);

// The reply to one input line (line feed included, bytes as read); none for a notification.
boost::asio::awaitable<std::optional<std::string>> answer_line(std::string_view bytes,
                                                               host_client::HostClient& host);
// The reply to a line over the limit.
std::string too_large_reply();

// Writes the reply, then its line feed as a separate write; a zero-byte write is an error.
template <typename Writer>
boost::asio::awaitable<boost::system::result<void>> write_reply(Writer& out, const std::string& reply) {
  static constexpr char feed = '\n';
  for (auto piece : {boost::asio::buffer(reply), boost::asio::buffer(&feed, 1)}) {
    auto [ec, n] = co_await boost::asio::async_write(out, piece, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
  }
  co_return boost::system::result<void>();
}

// Serves lines until the input ends (success) or the first read or write error.
template <typename Reader, typename Writer>
boost::asio::awaitable<boost::system::result<void>> run(Reader& in, Writer& out, host_client::HostClient& host) {
  LineReader<Reader> lines(in, kMaxLineBytes);
  std::string line;
  for (;;) {
    auto kind = co_await lines.next(line);
    if (!kind) co_return kind.error();
    if (*kind == LineKind::end) co_return boost::system::result<void>();
    std::optional<std::string> reply;
    if (*kind == LineKind::too_long)
      reply = too_large_reply();
    else
      reply = co_await answer_line(line, host);
    if (!reply) continue;
    auto written = co_await write_reply(out, *reply);
    if (!written) co_return written.error();
  }
}


}  // namespace korvel::mcp::server
