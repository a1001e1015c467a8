#include "oauth/request.hpp"

#include <charconv>
#include <optional>

#include "common/utf8.hpp"

namespace korvel::oauth {

namespace {

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}


// The first header of that name; `twice` tells whether another one follows it.
std::optional<std::string_view> first_header(const Head& head, std::string_view name, bool& twice) {
  std::optional<std::string_view> found;
  twice = false;
  for (const auto& [n, v] : head.headers) {
    if (n != name) continue;
    if (found) {
      twice = true;
      break;
    }
    found = v;
  }
  return found;
}

// The canonical host the Host value matched, or none.
std::optional<std::string> canonical_host(std::string_view value, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (ascii_lower(value) == "localhost:" + p) return "localhost:" + p;
  if (value == "127.0.0.1:" + p) return "127.0.0.1:" + p;
  if (value == "[::1]:" + p) return "[::1]:" + p;
  return std::nullopt;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

int parse_head(std::string_view text, Head& head) {
  if (!utf8::is_valid(text)) return 400;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  auto parts = utf8::split_white_space(lines[0]);
  if (parts.size() != 3 || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) return 400;
  head.method = parts[0];
  head.target = parts[1];
  head.version = parts[2];
  bool transfer_encoding = false, have_length = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view name = lines[i].substr(0, colon);
    if (!valid_header_name(name)) return 400;
    std::string lower = ascii_lower(name);
    std::string value(utf8::trim(lines[i].substr(colon + 1)));
    if (lower == "transfer-encoding") transfer_encoding = true;
    if (lower == "content-length") {
      if (have_length) return 400;
      have_length = true;
      std::string_view digits = value;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 400;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), head.content_length);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 400;
      if (head.content_length > kBodyLimit) return 413;
    }
    head.headers.emplace_back(std::move(lower), std::move(value));
  }
  return transfer_encoding ? 400 : 0;
}

std::variant<Route, Refusal> check_request(const Head& head, std::uint16_t port) {
  std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  bool page = path == "/oauth/google", token = path == "/oauth/google/token";
  if (!page && !token) return Refusal{404, "Not found."};
  if ((page && head.method != "GET") || (token && head.method != "POST")) return Refusal{405, "Method not allowed."};
  bool twice = false;
  auto host = first_header(head, "host", twice);
  if (!host || twice) return Refusal{403, "Forbidden."};
  auto canonical = canonical_host(*host, port);
  if (!canonical) return Refusal{403, "Forbidden."};
  if (page) return Route::page;
  auto origin = first_header(head, "origin", twice);
  if (origin && (twice || *origin != "http://" + *canonical)) return Refusal{403, "Forbidden."};
  return Route::token;
}

bool same_state(std::string_view a, std::string_view b) {
  std::size_t n = std::max(a.size(), b.size());
  unsigned diff = static_cast<unsigned>(a.size() ^ b.size()) | static_cast<unsigned>((a.size() ^ b.size()) >> 32);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view seq = query.substr(start, end - start);
    start = end + 1;
    if (seq.empty()) {
      if (end == query.size()) break;
      continue;
    }
    auto eq = seq.find('=');
    std::string name(seq.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1));
    for (auto* s : {&name, &value})
      for (char& c : *s)
        if (c == '+') c = ' ';
    pairs.emplace_back(utf8::decode_lossy(percent_decode(name)), utf8::decode_lossy(percent_decode(value)));
    if (end == query.size()) break;
  }
  return pairs;
}

FragmentResult parse_fragment(std::string_view posted) {
  // The URL parser's pre-steps on "http://localhost/?" + posted: C0 controls and spaces trimmed from
  // the ends, tabs and line breaks removed; the query then ends at the first "#".
  std::string input = "http://localhost/?" + std::string(posted);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::string_view query = std::string_view(cleaned).substr(cleaned.find('?') + 1);
  query = query.substr(0, query.find('#'));

  std::optional<std::string> id_token, state, error;
  for (auto& [name, value] : parse_form_pairs(query)) {
    std::optional<std::string>* slot = name == "id_token" ? &id_token
                                       : name == "state"  ? &state
                                       : name == "error"  ? &error
                                                          : nullptr;
    if (!slot) continue;
    if (*slot) return 400;
    *slot = std::move(value);
  }
  if (!state || state->empty()) return 400;
  if (error) {
    OauthOutcome o = *error == "access_denied" ? std::string("access_denied") : "oauth_error:" + *error;
    return std::pair<std::string, OauthOutcome>(std::move(*state), std::move(o));
  }
  if (!id_token || id_token->empty()) return 400;
  std::string s = *state;
  return std::pair<std::string, OauthOutcome>(std::move(s), OauthCallback{std::move(*id_token), std::move(*state)});
}

FragmentResult parse_posted(std::string_view body) {
  if (!utf8::is_valid(body)) return 400;
  return parse_fragment(body);
}

}  // namespace korvel::oauth
