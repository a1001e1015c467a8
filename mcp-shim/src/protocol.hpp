// The MCP wire of korvel-mcp: one JSON-RPC 2.0 message per line, parsed into Incoming, and every
// reply line and MCP result the request loop writes. Pure functions, no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json.hpp>
#include <boost/system/result.hpp>

namespace korvel::mcp::protocol {

namespace bj = boost::json;

// One tool as the host lists it; every member is required, others are ignored.
struct HostTool {
  std::string name;
  std::string description;
  bj::value input_schema;  // any JSON value, null included
};

// The host's tool-list entry read as a HostTool; none when a member is missing or ill-typed.
std::optional<HostTool> read_host_tool(const bj::value& v);

struct Request {
  std::string method;
  bj::value id;  // kept exactly as read, null included
  bj::value params;
  // params.arguments when params and it are objects: taken out of params and kept as the compact
  // text json::append_value writes for it, so that a call's arguments are never built.
  std::optional<std::string> arguments;
};
struct Notification {
  std::string method;
  bj::value params;
  std::optional<std::string> arguments;  // as in Request
};
using Incoming = std::variant<Request, Notification>;

// A line that cannot be served carries the finished error line to write back.
struct LineError {
  std::string reply;
};

boost::system::result<Incoming, LineError> parse_line(std::string_view line);

std::string error_response(const bj::value& id, std::int64_t code, std::string_view message,
                           const std::optional<bj::value>& data = std::nullopt);
std::string result_response(const bj::value& id, const bj::value& result);
std::string method_not_found(const bj::value& id, std::string_view method);
std::string compact_json(const bj::value& v);

bj::value initialize_result(const bj::value& params);
bj::value tools_list_result(const std::vector<HostTool>& tools);

struct ToolCallParams {
  std::string name;
  std::string arguments;  // the compact text of an object, as json::append_value writes it
};
// The refusal's fixed text is for the caller only; the loop answers every refusal with -32602.
struct ParamsRefusal {
  std::string_view text;
};
// `arguments` is what parse_line took out of params, if anything.
boost::system::result<ToolCallParams, ParamsRefusal> tool_call_params(const bj::value& params,
                                                                      std::optional<std::string> arguments = {});
bj::value tool_call_result(const bj::value& result, bool is_error);

}  // namespace korvel::mcp::protocol
