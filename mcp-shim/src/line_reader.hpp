// Reads input lines of at most a fixed number of bytes from an asynchronous byte stream; the rest
// of an over-long line is skipped in buffer-sized pieces and never stored.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

namespace korvel::mcp::server {

enum class LineKind {
  line,      // a line, with its line feed unless the input ended first
  too_long,  // more than the limit before a line feed; discarded
  end,       // the input ended with nothing read
};

template <typename Stream>
class LineReader {
  Stream& stream_;
  std::size_t limit_;  // bytes of one line, the line feed not counted
  std::array<char, 64 * 1024> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  enum class Fill { data, end };
  // Refills an empty buffer.
  boost::asio::awaitable<boost::system::result<Fill>> fill() {
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer_),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return Fill::end;
    if (ec) co_return ec;
    begin_ = 0;
    end_ = n;
    co_return n > 0 ? Fill::data : Fill::end;
  }

  boost::asio::awaitable<boost::system::result<void>> discard_rest() {
    for (;;) {
      if (begin_ == end_) {
        auto more = co_await fill();
        if (!more) co_return more.error();
        if (*more == Fill::end) co_return boost::system::result<void>();
      }
      char* from = buffer_.data() + begin_;
      const char* feed = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
      if (feed) {
        begin_ = static_cast<std::size_t>(feed - buffer_.data()) + 1;
        co_return boost::system::result<void>();
      }
      begin_ = end_;
    }
  }

 public:
  LineReader(Stream& stream, std::size_t limit) : stream_(stream), limit_(limit) {}

  // Clears `line` and reads the next line into it: at most limit + 1 bytes are stored.
  boost::asio::awaitable<boost::system::result<LineKind>> next(std::string& line) {
    line.clear();
    for (;;) {
      if (begin_ == end_) {
        auto more = co_await fill();
        if (!more) co_return more.error();
        if (*more == Fill::end) co_return line.empty() ? LineKind::end : LineKind::line;
      }
      std::size_t room = limit_ + 1 - line.size();
      std::size_t take = std::min(room, end_ - begin_);
      const char* from = buffer_.data() + begin_;
      const char* feed = static_cast<const char*>(std::memchr(from, '\n', take));
      if (feed) take = static_cast<std::size_t>(feed - from) + 1;
      line.append(from, take);
      begin_ += take;
      if (line.back() == '\n') co_return LineKind::line;
      if (line.size() > limit_) {
        auto skipped = co_await discard_rest();
        if (!skipped) co_return skipped.error();
        co_return LineKind::too_long;
      }
    }
  }
};

}  // namespace korvel::mcp::server
