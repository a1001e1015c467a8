#include "shell/web_url.hpp"

#include <arpa/inet.h>
#include <glib.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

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

// One part of an IPv4 address as the URL standard reads it: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  std::uint64_t n = 0;
  for (char c : part) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                : -1;
    if (d < 0 || d >= base) return std::nullopt;
    n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // too big already; keeps the sum from wrapping
  }
  return n;
}

// Whether the last label (a trailing empty one aside) is a number, which makes the host an IPv4 address.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.') && host.size() > 1) host.remove_suffix(1);
  std::string_view last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The IPv4 address in dotted decimal, or none when the host is not a valid IPv4 form.
std::optional<std::string> ipv4_text(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// An IPv6 address in the standard's form: lower-case hexadecimal, the first longest run of two or
// more zero pieces written as "::".
std::optional<std::string> ipv6_text(const std::string& literal) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, literal.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = pieces[i]; v || piece.empty(); v >>= 4) piece.insert(piece.begin(), hex[v & 15]);
    out += piece;
    if (i < 7) out += ':';
  }
  return out;
}

// Code points a domain may not hold once decoded and converted to ASCII.
bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of a special URL as the standard writes it, from its percent-encoded text: an IPv6
// address compressed, in brackets; an IPv4 address in dotted decimal; a domain percent-decoded,
// converted to ASCII (IDNA) and lower-cased. None for a host the standard refuses.
std::optional<std::string> canonical_special_host(std::string_view raw) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return std::nullopt;
    auto text = ipv6_text(std::string(raw.substr(1, raw.size() - 2)));
    if (!text) return std::nullopt;
    return "[" + *text + "]";
  }
  auto encoded = boost::urls::make_pct_string_view(raw);
  if (!encoded) return std::nullopt;
  const std::string decoded = encoded->decode();
  if (decoded.empty() || !g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr))
    return std::nullopt;
  gchar* ascii = g_hostname_to_ascii(decoded.c_str());
  if (!ascii) return std::nullopt;
  std::string domain(ascii);
  g_free(ascii);
  if (domain.empty()) return std::nullopt;
  for (unsigned char c : domain)
    if (forbidden_in_domain(c)) return std::nullopt;
  if (ends_in_number(domain)) return ipv4_text(domain);
  return domain;
}

// Where the host sits in "scheme://userinfo@host:port/...": the authority ends at the first "/",
// "?" or "#", the user info at its last "@", and the host at the first ":" outside brackets.
// Boost.URL cannot be asked, as it reads a host such as "1.2.3.4.5" as an IPv4 address and a path.
std::optional<std::pair<std::size_t, std::size_t>> host_span(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::size_t start = colon + 3;
  const std::size_t end = std::min(s.find_first_of("/?#", start), s.size());
  std::size_t host = start;
  if (auto at = s.substr(start, end - start).rfind('@'); at != std::string_view::npos) host = start + at + 1;
  std::size_t host_end = host;
  if (host < end && s[host] == '[') {
    host_end = s.find(']', host);
    host_end = host_end == std::string_view::npos || host_end >= end ? end : host_end + 1;
  } else {
    host_end = std::min(s.find(':', host), end);
  }
  return std::pair{host, host_end};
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
  // Special hosts but those of "file" are read here, and Boost.URL parses the rest around a
  // placeholder host.
  std::optional<std::string> host;
  if (special && scheme != "file") {
    auto span = host_span(s);
    if (!span) return std::nullopt;
    host = canonical_special_host(std::string_view(s).substr(span->first, span->second - span->first));
    if (!host) return std::nullopt;
    s.replace(span->first, span->second - span->first, "h");
  }
  auto r = boost::urls::parse_uri(s);
  if (!r) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize_scheme();
  if (is_special(u.scheme())) {
    if (host) {
      if (host->starts_with('[')) u.set_encoded_host(*host);
      else u.set_host(*host);
    } else {
      std::string file_host(u.encoded_host());
      for (char& c : file_host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      u.set_encoded_host(file_host);
    }
    if (u.has_port() && !u.port().empty()) {
      const std::string_view digits = u.port();
      const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
      if (digits.size() - first > 5) return std::nullopt;
      const unsigned long number = digits.size() == first ? 0 : std::stoul(std::string(digits.substr(first)));
      if (number > 65535) return std::nullopt;
      u.set_port_number(static_cast<std::uint16_t>(number));
    }
    if (u.has_port() && (u.port().empty() || u.port() == default_port(u.scheme()))) u.remove_port();
    if (u.encoded_path().empty()) u.set_path_absolute(true);
  }
  return u;
}

}  // namespace korvel::shell
