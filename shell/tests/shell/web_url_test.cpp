// Absolute URLs read and written as the WHATWG URL standard does for the special schemes: hosts
// checked and made canonical, ports bounded.
#include <gtest/gtest.h>

#include "shell/web_url.hpp"

using namespace korvel::shell;

namespace {

TEST(WebUrl, SpecialHostsAndPortsAsTheUrlStandardHasThem) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      // Ports: above 65535 refused; leading zeros dropped; the default port dropped.
      {"https://x.example:99999/", nullptr},
      {"https://x.example:65536/", nullptr},
      {"https://x.example:65535/", "https://x.example:65535/"},
      {"https://x.example:00443/", "https://x.example/"},
      {"https://x.example:0080/", "https://x.example:80/"},
      {"https://x.example:/", "https://x.example/"},
      // Domains: percent-decoded, then a forbidden code point refuses them.
      {"https://ex%3cample.com/", nullptr},
      {"https://ex<ample.com/", nullptr},
      {"https://a%20b/", nullptr},
      {"https://a%25b/", nullptr},
      {"https://a%00b/", nullptr},
      {"https://a^b/", nullptr},
      {"https://a|b/", nullptr},
      {"https://%ff.example/", nullptr},  // not UTF-8 once decoded
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://a_b.example/", "https://a_b.example/"},
      // International domains go as IDNA ASCII, lower case.
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://BÜCHER.Example/Pfad", "https://xn--bcher-kva.example/Pfad"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      // IPv4: a host ending in a number must be a valid IPv4 form, written in dotted decimal.
      {"https://1.2.3.4.5/", nullptr},
      {"https://1.2.3.256/", nullptr},
      {"https://1.2.3.4x/", "https://1.2.3.4x/"},  // the last label is no number: a domain
      {"https://1.09/", nullptr},                  // 09 is no octal number
      {"https://1..2/", nullptr},
      {"https://1.2.3.4/", "https://1.2.3.4/"},
      {"https://1.2.3.4./", "https://1.2.3.4/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://0177.0.0.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://4294967296/", nullptr},
      {"https://0x/", "https://0.0.0.0/"},
      {"https://x.0x/", nullptr},
      // IPv6: the standard's compressed lower-case form.
      {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[1:2]/", nullptr},
      {"https://[v1.x]/", nullptr},
      // User info is kept; the scheme decides, not the case it was written in.
      {"HTTPS://User@UPPER.EXAMPLE/Path?Q=1#F", "https://User@upper.example/Path?Q=1#F"},
      {"http://x.example:80/", "http://x.example/"},
      {"wss://x.example:443/", "wss://x.example/"},
      // A non-special host is opaque: kept as written.
      {"korvel://localhost/index.html", "korvel://localhost/index.html"},
      {"korvel://localhost:8080/index.html", "korvel://localhost:8080/index.html"},
  };
  for (const auto& c : cases) {
    auto u = parse_web_url(c.in);
    if (!c.out) {
      EXPECT_FALSE(u) << c.in << " -> " << (u ? u->buffer() : "");
    } else {
      ASSERT_TRUE(u) << c.in;
      EXPECT_EQ(u->buffer(), c.out) << c.in;
    }
  }
}

}  // namespace
