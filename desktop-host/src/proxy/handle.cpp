/*
 * Answers one request of the loopback tool API: handle checks the session header, reduces the
 * target to its path and routes it to the ProxyHandler, reading a tool call's body only after
 * routing. Handler replies and refusals become Answers, and reply_head builds the head that the
 * connection writes before the body.
 */
#include "proxy/handle.hpp"

#include <charconv>
#include <iterator>

#include <boost/beast/http/status.hpp>

#include "common/json.hpp"

namespace korvel::proxy {

namespace {

// Folds only ASCII capitals of s; the prefix is compared unchanged, so it must be lowercase.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// The code goes through json::append_string, so it is escaped as a JSON string.
Answer error_answer(unsigned status, std::string_view code) {
  std::string body = "{\"error\":{\"code\":";
  json::append_string(body, code);
  body += "}}";
  return {status, std::move(body)};
}

Answer answer_of(Reply reply) {
  return {reply.status, reply.written.empty() ? json::to_text(reply.body) : std::move(reply.written)};
}

std::string reply_head(unsigned version, unsigned status, std::size_t body_size, bool keep_alive) {
  std::string head;
  head.reserve(128);
  // Each digit comes from arithmetic: version 11 with status 413 gives "HTTP/1.1 413 ".
  const char status_line[] = {'H', 'T', 'T', 'P', '/',
                              static_cast<char>('0' + version / 10), '.', static_cast<char>('0' + version % 10), ' ',
                              static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                              static_cast<char>('0' + status % 10), ' '};
  head.append(status_line, sizeof status_line);
  head.append(http::obsolete_reason(static_cast<http::status>(status)));
  head.append("\r\nContent-Type: application/json\r\n");
  // HTTP/1.1 keeps a connection alive unless told otherwise, HTTP/1.0 only when told.
  if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
  head.append("Content-Length: ");
  char digits[24];
  // 24 chars hold any size_t's decimal digits, at most 20.
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), body_size);
  head.append(digits, end);
  head.append("\r\n\r\n");
  return head;
}

bool authorized(const http::request_header<>& head, std::string_view secret) {
  auto [first, last] = head.equal_range(session_header);
  // Both a missing header and a repeated one are refused.
  if (first == last || std::next(first) != last) return false;
  std::string_view presented = first->value();
  // Only the length is revealed by an early exit; the contents are not.
  if (presented.size() != secret.size()) return false;
  // The time taken depends on the length only, never on where the first difference lies.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    diff = diff | static_cast<unsigned char>(presented[i] ^ secret[i]);
  return diff == 0;
}

std::string_view target_path(std::string_view target) {
  // Absolute form ("http://host:port/path?query"): the path starts after the authority.
  if (starts_with_nocase(target, "http://") || starts_with_nocase(target, "https://")) {
    std::size_t authority = target.find("//") + 2;
    std::size_t end = target.find_first_of("/?#", authority);
    target = end == std::string_view::npos ? std::string_view{} : target.substr(end);
    if (!target.empty() && target.front() == '#') target = {};
  }
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

boost::asio::awaitable<Answer> handle(const ProxyState& state, const http::request_header<>& head,
                                      RequestSource& request) {
  // The secret is checked before routing, so an unknown path without it gets 401, not 404.
  if (!authorized(head, state.secret)) co_return error_answer(401, "unauthorized");
  std::string_view path = target_path(head.target());
  if (path == "/v1/tools") {
    if (head.method() != http::verb::get) co_return error_answer(405, "method_not_allowed");
    co_return answer_of(co_await state.handler->list_tools());
  }
  if (path == "/v1/tool-calls") {
    if (head.method() != http::verb::post) co_return error_answer(405, "method_not_allowed");
    // A body over the limit and a failed read both come back empty and both get 413.
    std::optional<std::string> bytes = co_await request.read_body(max_call_body);
    if (!bytes) co_return error_answer(413, "payload_too_large");
    co_return answer_of(co_await state.handler->call_tool(std::move(*bytes), request.interrupt()));
  }
  co_return error_answer(404, "not_found");
}

}  // namespace korvel::proxy
