// The server writes its reply heads itself; a client must get the bytes that Beast's own serializer
// writes for the same response.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/handle.hpp"

namespace {

namespace http = boost::beast::http;

// Builds the reference head by letting Beast serialize the full response and then cutting the body
// off the end. prepare_payload sets Content-Length, and keep_alive with version decides the
// Connection field, so the text left is the status line and fields. For example, with size 11 the
// 11 filler 'x' bytes are dropped. The version argument replaces the 11 given to the constructor.
std::string beast_head(unsigned version, unsigned status, std::size_t body_size, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::string(body_size, 'x');
  res.version(version);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  std::string whole = out.str();
  return whole.substr(0, whole.size() - body_size);
}

// Compares 2 versions × 8 statuses × 3 sizes × 2 keep-alive settings, 96 pairs in all. The sizes
// are empty, small, and 266240, the server's body limit.
TEST(ReplyHead, IsWhatBeastWritesForTheSameResponse) {
  for (unsigned version : {10u, 11u})
    for (unsigned status : {200u, 400u, 401u, 404u, 405u, 409u, 413u, 500u})
      for (std::size_t size : {std::size_t{0}, std::size_t{11}, std::size_t{266'240}})
        for (bool keep : {true, false}) {
          // Names the failing combination in the output, for example "10 404 0 close".
          SCOPED_TRACE(std::to_string(version) + " " + std::to_string(status) + " " + std::to_string(size) +
                       (keep ? " keep" : " close"));
          EXPECT_EQ(korvel::proxy::reply_head(version, status, size, keep), beast_head(version, status, size, keep));
        }
}

}  // namespace
