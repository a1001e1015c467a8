#include "oauth/request.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/params_view.hpp>

#include "common/utf8.hpp"

namespace korvel::oauth {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Whether the line's name, before its first ":", is `name` in ASCII letters of either case.
bool names(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// The header lines as Beast reads them. A line that starts with a blank holds no name of its own
// (Beast would fold it into the line before): none. A Content-Length may carry a "+" before its
// digits, which Beast does not take: it is left out.
std::optional<std::string> fields_for_beast(std::string_view fields) {
  std::string out;
  out.reserve(fields.size() + 2);
  while (!fields.empty()) {
    const std::size_t end = fields.find("\r\n");
    std::string_view line = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
    if (line.starts_with(' ') || line.starts_with('\t')) return std::nullopt;
    if (constexpr std::string_view length = "content-length"; names(line, length)) {
      const std::size_t sign = line.find_first_not_of(" \t", length.size() + 1);
      if (sign != std::string_view::npos && line[sign] == '+') {
        out.append(line.substr(0, sign)).append(line.substr(sign + 1)).append("\r\n");
        continue;
      }
    }
    out.append(line).append("\r\n");
  }
  return out;
}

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


// Beast's request parser reading one head into `Head`: headers in arrival order, their names of
// ASCII letters, digits and "-" only and lower-cased, their values trimmed of Unicode white space,
// one Content-Length of digits at most. The body is never given to it.
class HeadReader : public http::basic_parser<true> {
  Head& head_;
  bool transfer_encoding_ = false;

  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (!valid_header_name(name)) {
      ec = http::error::bad_field;
      return;
    }
    std::string lower = ascii_lower(name);
    if (lower == "transfer-encoding") transfer_encoding_ = true;
    if (lower == "content-length" && !length_taken(value, ec)) return;
    head_.headers.emplace_back(std::move(lower), std::string(utf8::trim(value)));
  }
  // Beast has read the value as a 64-bit count already, but takes a list ("5, 5") and a repeat of
  // the same value; the listener takes digits only, once. Past the body limit the head is refused
  // here, at that line, as the later lines might otherwise refuse it for another reason.
  bool length_taken(beast::string_view value, beast::error_code& ec) {
    const bool repeated = std::any_of(head_.headers.begin(), head_.headers.end(),
                                      [](const auto& h) { return h.first == "content-length"; });
    if (repeated || value.find_first_not_of("0123456789") != beast::string_view::npos) {
      ec = http::error::bad_content_length;
      return false;
    }
    std::uint64_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    if (length > kBodyLimit) {
      ec = http::error::body_limit;
      return false;
    }
    return true;
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

 public:
  explicit HeadReader(Head& head) : head_(head) {
    header_limit(kHeadLimit);
    body_limit(kBodyLimit);
  }
  bool transfer_encoding() const { return transfer_encoding_; }
};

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

// The bytes a query may hold as they are, besides "%" before two hex digits; every other byte is
// percent-encoded before Boost.URL reads the pairs, so that any text reads as a query, each byte
// then decoded back to itself.
bool query_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string as_query(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  namespace grammar = boost::urls::grammar;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool escape = c == '%' && i + 2 < s.size() && grammar::hexdig_chars(s[i + 1]) && grammar::hexdig_chars(s[i + 2]);
    if (escape || query_char(c)) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xf]);
  }
  return out;
}

}  // namespace

int parse_head(std::string_view text, Head& head) {
  if (!utf8::is_valid(text)) return 400;
  const std::size_t line_end = text.find("\r\n");
  auto parts = utf8::split_white_space(text.substr(0, line_end));
  if (parts.size() != 3 || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) return 400;
  auto fields = fields_for_beast(line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 2));
  if (!fields) return 400;

  // Any white space may separate the request line's parts; Beast reads them with single blanks.
  std::string message;
  message.reserve(text.size() + 4);
  message.append(parts[0]).append(" ").append(parts[1]).append(" ").append(parts[2]).append("\r\n");
  message.append(*fields).append("\r\n");
  head.method = parts[0];
  head.target = parts[1];
  head.version = parts[2];
  HeadReader reader(head);
  beast::error_code ec;
  reader.put(boost::asio::buffer(message), ec);
  if (ec == http::error::body_limit) return 413;
  if ((ec && ec != http::error::need_more) || !reader.is_header_done()) return 400;
  head.content_length = reader.content_length().value_or(0);
  return reader.transfer_encoding() ? 400 : 0;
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
  const std::string encoded = as_query(query);
  // Pairs split at "&" and at the first "=", "+" read as a space; empty sequences are skipped.
  for (const auto& param : boost::urls::params_view(encoded, boost::urls::encoding_opts(true))) {
    if (param.key.empty() && !param.has_value) continue;
    pairs.emplace_back(utf8::decode_lossy(param.key), utf8::decode_lossy(param.value));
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
