#include "shell/web_url.hpp"

#include <cctype>
#include <string>

#include <boost/url/parse.hpp>

namespace korvel::shell {

namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Characters Boost.URL accepts somewhere in a URI reference; everything else is percent-encoded.
bool uri_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<boost::urls::url> parse_web_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  // The scheme decides whether backslashes count as slashes (special schemes only).
  const std::size_t colon = text.find(':');
  std::string scheme;
  if (colon != std::string_view::npos)
    for (char c : text.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool special = is_special(scheme);
  for (unsigned char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '\\' && special) c = '/';
    if (uri_char(c)) {
      s += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      s += '%';
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  // A '%' not followed by two hex digits is written as "%25".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && !(i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(s[i + 2])))) {
      s.insert(i + 1, "25");
    }
  }
  auto r = boost::urls::parse_uri(s);
  if (!r) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize_scheme();
  if (is_special(u.scheme())) {
    if (u.scheme() != "file" && (!u.has_authority() || u.encoded_host().empty())) return std::nullopt;
    std::string host(u.encoded_host());
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    u.set_encoded_host(host);
    if (u.has_port() && (u.port().empty() || u.port() == default_port(u.scheme()))) u.remove_port();
    if (u.encoded_path().empty()) u.set_path_absolute(true);
  }
  return u;
}

}  // namespace korvel::shell
