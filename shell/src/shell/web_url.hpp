// Absolute URLs as the page and the web view write them, read with Boost.URL after the few WHATWG
// pre-steps it lacks (trimming, tab and newline removal, percent-encoding of stray characters), and
// written as the WHATWG URL standard writes them: lower-case scheme, default port dropped, and for
// the special schemes but "file" the host checked and made canonical (domains percent-decoded,
// converted to ASCII by IDNA and lower-cased; IPv4 and IPv6 addresses in their standard forms).
#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url.hpp>

namespace korvel::shell {

// Absent when the text is not an absolute URL: no scheme, a special scheme without a host or with
// a host the standard refuses (a forbidden code point, an invalid IPv4 or IPv6 form, IDNA failure),
// or a port above 65535.
std::optional<boost::urls::url> parse_web_url(std::string_view text);

}  // namespace korvel::shell
