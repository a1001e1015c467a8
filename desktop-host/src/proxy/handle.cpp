#include "proxy/handle.hpp"

#include <boost/beast/http/field.hpp>

#include "common/json.hpp"

namespace korvel::proxy {

namespace {

Response json_response(unsigned status, std::string body) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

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

Response error_response(unsigned status, std::string_view code) {
  std::string body = "{\"error\":{\"code\":";
  json::append_string(body, code);
  body += "}}";
  return json_response(status, std::move(body));
}

Response reply_response(Reply reply) {
  return json_response(reply.status, reply.written.empty() ? json::to_text(reply.body) : std::move(reply.written));
}

bool authorized(const http::request_header<>& head, std::string_view secret) {
  auto [first, last] = head.equal_range(session_header);
  if (first == last || std::next(first) != last) return false;
  std::string_view presented = first->value();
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

boost::asio::awaitable<Response> handle(const ProxyState& state, const http::request_header<>& head,
                                        BodySource& body) {
  if (!authorized(head, state.secret)) co_return error_response(401, "unauthorized");
  std::string_view path = target_path(head.target());
  if (path == "/v1/tools") {
    if (head.method() != http::verb::get) co_return error_response(405, "method_not_allowed");
    co_return reply_response(co_await state.handler->list_tools());
  }
  if (path == "/v1/tool-calls") {
    if (head.method() != http::verb::post) co_return error_response(405, "method_not_allowed");
    std::optional<std::string> bytes = co_await body.read_body(max_call_body);
    if (!bytes) co_return error_response(413, "payload_too_large");
    co_return reply_response(co_await state.handler->call_tool(std::move(*bytes)));
  }
  co_return error_response(404, "not_found");
}

}  // namespace korvel::proxy
