// Absolute URLs as the page and the web view write them, read with Boost.URL after the few WHATWG
// pre-steps it lacks (trimming, tab and newline removal, percent-encoding of stray characters,
// lower-case scheme and special-scheme host, default port dropped).
#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url.hpp>

namespace korvel::shell {

// Absent when the text is not an absolute URL (no scheme, or a special scheme without a host).
std::optional<boost::urls::url> parse_web_url(std::string_view text);

}  // namespace korvel::shell
