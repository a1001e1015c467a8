/*
 * Turns one raw input line into at most one JSON-RPC reply line. The bytes are decoded lossily as
 * UTF-8 and parsed by the protocol layer. A request is then dispatched by method, either to a
 * reply built locally or to the host client. A line that fails to parse comes back as the protocol
 * layer's ready-made error reply, and a notification gets none. The file also checks the host URL
 * for a loopback base.
 */
#include "server.hpp"

#include <charconv>

#include "common/utf8.hpp"
#include "protocol.hpp"

namespace korvel::mcp::server {

namespace bj = boost::json;

std::optional<std::string> loopback_base_url(std::string_view text) {
  static constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view port = text.substr(prefix.size());
  if (port.ends_with('/')) port.remove_suffix(1);
  // At most five digits keeps the value within 99999, so from_chars cannot overflow unsigned. The
  // digit-only loop refuses a sign, a space or a fragment before any conversion.
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  // Leading zeros pass the range check but stay in the output text: "04123" gives ":04123".
  // "00000" is 0 and is refused.
  if (value < 1 || value > 65535) return std::nullopt;
  std::string out(prefix);
  out += port;
  return out;
}

// The id is null because a line over the limit is never parsed, so its id is unknown.
std::string too_large_reply() { return protocol::error_response(nullptr, -32600, "request_too_large"); }

namespace {

boost::asio::awaitable<std::string> answer_request(protocol::Request& request, host_client::HostClient& host) {
  const std::string& method = request.method;
  if (method == "ping") co_return protocol::result_response(request.id, bj::object{});
  if (method == "initialize") co_return protocol::result_response(request.id, protocol::initialize_result(request.params));
  if (method == "tools/list") {
    auto tools = co_await host.list_tools();
    if (!tools) {
      bj::value data = bj::object{{"code", "host_unavailable"}};
      co_return protocol::error_response(request.id, -32000, "host_unavailable", data);
    }
    co_return protocol::result_response(request.id, protocol::tools_list_result(*tools));
  }
  if (method == "tools/call") {
    auto params = protocol::tool_call_params(request.params, std::move(request.arguments));
    // A refused tools/call always becomes -32602 "invalid_params"; the refusal's own text is not
    // sent.
    if (!params) co_return protocol::error_response(request.id, -32602, "invalid_params");
    auto outcome = co_await host.call_tool(std::move(params->name), std::move(params->arguments));
    co_return protocol::result_response(request.id, protocol::tool_call_result(outcome.result, outcome.is_error));
  }
  co_return protocol::method_not_found(request.id, method);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> answer_line(std::string_view bytes, host_client::HostClient& host) {
  auto incoming = protocol::parse_line(utf8::decode_lossy(bytes));
  if (!incoming) co_return std::move(incoming.error().reply);
  auto* request = std::get_if<protocol::Request>(&*incoming);
  // A notification has no id, so it is given no reply at all.
  if (!request) co_return std::nullopt;
  co_return co_await answer_request(*request, host);
}

}  // namespace korvel::mcp::server
