// The sign-in listener's reading of a head and of form-encoded pairs, without sockets.
#include "oauth/request.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvel::oauth;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each row pairs a raw head, without its blank-line end, with what parse_head returns: 0 when
// accepted, 400 for broken framing or headers, 413 for a well-formed Content-Length above 16,384.
// 18446744073709551615 still fits in 64 bits, so it is read as too large (413). One more gives an
// overflow and is malformed (400). A single leading "+" is accepted, so +16384 passes and +16385
// is 413. Tabs and other white space may separate the three parts of the request line.
TEST(ParseHead, Statuses) {
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"GET /oauth/google HTTP/1.1\r\nHost: h", 0},
      {"GET\t/oauth/google \xc2\xa0 HTTP/1.0", 0},  // any Unicode white space between the parts
      {"GET /oauth/google", 400},
      {"GET /oauth/google HTTP/1.1 x", 400},
      {"GET /oauth/google HTTP/1.2", 400},
      {"GET / HTTP/1.1\r\nX: a\r\n folded", 400},
      {"GET / HTTP/1.1\r\nX: a\r\n\tfolded", 400},
      {"GET / HTTP/1.1\r\nX_Y: 1", 400},
      {"GET / HTTP/1.1\r\nX.Y: 1", 400},
      {"GET / HTTP/1.1\r\nno colon", 400},
      {"GET / HTTP/1.1\r\n: empty name", 400},
      {"GET / HTTP/1.1\r\nX: \xff", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked", 400},
      {"GET / HTTP/1.1\r\ntransfer-encoding: identity\r\nContent-Length: 1", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 16384", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 16385", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1a", 400},
      {"POST / HTTP/1.1\r\nContent-Length:", 400},
      {"POST / HTTP/1.1\r\nContent-Length: +", 400},
      {"POST / HTTP/1.1\r\nContent-Length: ++1", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1,1", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1 1", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 16385\r\nBad_Name: x", 413},  // refused at the first rule broken
      {"POST / HTTP/1.1\r\nContent-Length: 16385\r\nContent-Length: 16385", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 16385", 413},
      {"POST / HTTP/1.1\r\nContent-Length: +16384", 0},
      {"POST / HTTP/1.1\r\nContent-Length: +16385", 413},
  };
  // A fresh Head per row keeps fields from one case out of the next, and streaming the head names
  // the failing row.
  for (const auto& c : cases) {
    Head head;
    EXPECT_EQ(parse_head(c.head, head), c.status) << c.head;
  }
}

TEST(ParseHead, PartsAndHeaders) {
  Head head;
  // The method keeps its case as sent ("get"). Runs of spaces and tabs split the line, and the
  // query string stays in the target.
  ASSERT_EQ(parse_head("get  /oauth/google?x=1\tHTTP/1.0\r\nHOST:  localhost:1 \r\nX-Empty:\r\n"
                       "Content-Length: 12\r\nhost: b\r\nX-Text: caf\xc3\xa9\xc2\xa0",
                       head),
            0);
  EXPECT_EQ(head.method, "get");
  EXPECT_EQ(head.target, "/oauth/google?x=1");
  EXPECT_EQ(head.version, "HTTP/1.0");
  // content_length is the parsed number, while the same header also stays in headers as text.
  EXPECT_EQ(head.content_length, 12u);
  // Arrival order with duplicates, names lower-cased, values without white space around them.
  const Pairs want = {{"host", "localhost:1"}, {"x-empty", ""}, {"content-length", "12"}, {"host", "b"},
                      {"x-text", "caf\xc3\xa9"}};
  EXPECT_EQ(head.headers, want);
}

// Empty segments between "&" are dropped, a segment without "=" gets an empty value, and only the
// first "=" splits. "+" becomes a space before percent-decoding, so %2B stays "+". Names are
// decoded too (%61 gives "a"). A broken escape passes through literally: in "%%41" the first "%"
// is kept and %41 decodes to "A". After decoding, %FF and a raw 0xff byte both become the same
// three-byte sequence, while valid UTF-8, punctuation and control bytes pass unchanged. Duplicates
// stay in order.
TEST(ParseFormPairs, ReadAsFormsAreRead) {
  struct Case {
    std::string query;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"", {}},
      {"a", {{"a", ""}}},
      {"=x&=", {{"", "x"}, {"", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%2Bb%20&%61=1", {{"a", "+b "}, {"a", "1"}}},
      {"a=%zz&b=%4&c=%%41&d=%", {{"a", "%zz"}, {"b", "%4"}, {"c", "%A"}, {"d", "%"}}},
      {"a=%C3%A9&b=%FF", {{"a", "\xc3\xa9"}, {"b", "\xef\xbf\xbd"}}},
      {"k=\xc3\xa9 <>\"#`{|}\\^[]\x01\x7f", {{"k", "\xc3\xa9 <>\"#`{|}\\^[]\x01\x7f"}}},
      {"k=\xff", {{"k", "\xef\xbf\xbd"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_pairs(c.query), c.pairs) << c.query;
}

}  // namespace
