// The client side of the session's loopback tool API: the tool list, fetched once and then kept,
// and tool calls under a time bound, every failure of which becomes a tool outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/json.hpp>
#include <boost/system/result.hpp>

#include "http_client.hpp"
#include "protocol.hpp"

namespace korvel::mcp::host_client {

namespace bj = boost::json;
using protocol::HostTool;

struct HostConfig {
  std::string base_url;  // "http://127.0.0.1:<port>", no trailing slash
  std::string secret;    // sent as X-Korvel-Session on every request
  std::chrono::steady_clock::duration call_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration list_timeout = std::chrono::seconds(30);  // the same bound on the tool list
};

struct ToolCallResponse {
  bj::value result;
  bool is_error = false;
};

struct ListFailed {};  // the tool list fails as a whole, without detail

// Longest compact JSON text of a call's arguments that is sent to the host.
inline constexpr std::size_t kMaxArgumentsBytes = 262'144;

class HostClient {
  HostConfig config_;
  std::optional<HttpClient> http_;  // none when it could not be built: every operation is host_unavailable
  // Guards tools_ across the whole GET, so that two listings never overlap: a channel of capacity
  // one used as an asynchronous mutex (a send takes it, a receive gives it back).
  boost::asio::experimental::channel<void(boost::system::error_code)> tools_lock_;
  std::optional<std::vector<HostTool>> tools_;  // filled by the first successful listing, then kept

  boost::asio::awaitable<boost::system::result<std::vector<HostTool>, ListFailed>> fetch_tools();
  boost::asio::awaitable<boost::system::result<std::vector<HostTool>, ListFailed>> cached_or_fetched_tools();
  boost::asio::awaitable<ToolCallResponse> exchange_call(std::string name, std::string arguments);

 public:
  HostClient(boost::asio::any_io_executor executor, HostConfig config);

  // Fails when the host cannot be reached, has not answered within list_timeout, or answers badly
  // (a body over kMaxReplyBodyBytes included).
  boost::asio::awaitable<boost::system::result<std::vector<HostTool>, ListFailed>> list_tools();
  // `arguments` is the compact text of an object, as json::append_value writes it. Never fails:
  // every failure is the outcome of error_outcome.
  boost::asio::awaitable<ToolCallResponse> call_tool(std::string name, std::string arguments);
};

// The trimmed text of the secret file; none when unreadable, not UTF-8, or only white space.
std::optional<std::string> read_secret(const std::filesystem::path& path);
// {"error":{"code":<code>}} as an error result.
ToolCallResponse error_outcome(std::string_view code);
// The base with every trailing "/" removed, followed by the path.
std::string endpoint(std::string_view base_url, std::string_view path);
// A fresh call id: "c-" and the 32 lower-case hex digits of a random version 4 UUID.
std::string new_call_id();

// The body of a 200 reply to a tool call; none unless it is one object with "result" and a boolean
// "is_error", each given once.
std::optional<ToolCallResponse> read_call_response(std::string_view body);
// The string error code of a refusal body {"error":{"code":<text>}}; else "host_error".
std::string refusal_code(std::string_view body);

}  // namespace korvel::mcp::host_client
