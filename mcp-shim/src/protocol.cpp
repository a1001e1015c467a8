#include "protocol.hpp"

#include "common/json.hpp"
#include "common/json_scan.hpp"
#include "common/utf8.hpp"

namespace korvel::mcp::protocol {

std::optional<HostTool> read_host_tool(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (!o) return std::nullopt;
  auto name = json::string_member(*o, "name");
  auto description = json::string_member(*o, "description");
  const bj::value* schema = o->if_contains("input_schema");
  if (!name || !description || !schema) return std::nullopt;
  return HostTool{std::string(*name), std::string(*description), *schema};
}

boost::system::result<Incoming, LineError> parse_line(std::string_view line) {
  // The one-pass reader accepts what json::read accepts, and reads the escapes of a large argument
  // string many bytes at a time.
  json::scan::Reader reader(utf8::trim(line));
  auto value = reader.value();
  if (!value || !reader.finish()) return LineError{error_response(nullptr, -32700, "Parse error")};
  bj::object* o = value->value.if_object();
  if (!o) return LineError{error_response(nullptr, -32600, "Invalid Request")};
  const bj::value* id = o->if_contains("id");
  auto method = json::string_member(*o, "method");
  if (!method) return LineError{error_response(id ? *id : bj::value(nullptr), -32600, "Invalid Request")};
  // The parsed line is dropped here: its params move out instead of being copied.
  bj::value* params = o->if_contains("params");
  bj::value p = params ? std::move(*params) : bj::value(nullptr);
  if (id) return Incoming{Request{std::string(*method), *id, std::move(p)}};
  return Incoming{Notification{std::string(*method), std::move(p)}};
}

std::string compact_json(const bj::value& v) { return json::to_text(v); }

std::string error_response(const bj::value& id, std::int64_t code, std::string_view message,
                           const std::optional<bj::value>& data) {
  bj::object error;
  error["code"] = code;
  if (data) error["data"] = *data;
  error["message"] = message;
  bj::object line;
  line["error"] = std::move(error);
  line["id"] = id;
  line["jsonrpc"] = "2.0";
  return compact_json(line);
}

std::string result_response(const bj::value& id, const bj::value& result) {
  bj::object line;
  line["id"] = id;
  line["jsonrpc"] = "2.0";
  line["result"] = result;
  return compact_json(line);
}

std::string method_not_found(const bj::value& id, std::string_view method) {
  std::string message = "Method not found: ";
  message += method;
  return error_response(id, -32601, message);
}

bj::value initialize_result(const bj::value& params) {
  std::string_view version = "2025-06-18";
  if (const bj::object* o = params.if_object()) {
    auto asked = json::string_member(*o, "protocolVersion");
    if (asked && (*asked == "2024-11-05" || *asked == "2025-03-26" || *asked == "2025-06-18")) version = *asked;
  }
  bj::object result;
  result["capabilities"] = bj::object{{"tools", bj::object{}}};
  result["protocolVersion"] = version;
  result["serverInfo"] = bj::object{{"name", "korvel"}, {"version", "0.1.0"}};
  return result;
}

bj::value tools_list_result(const std::vector<HostTool>& tools) {
  bj::array items;
  items.reserve(tools.size());
  for (const HostTool& t : tools) {
    bj::object item;
    item["_meta"] = bj::object{{"anthropic/alwaysLoad", true}};
    item["description"] = t.description;
    item["inputSchema"] = t.input_schema;
    item["name"] = t.name;
    items.push_back(std::move(item));
  }
  return bj::object{{"tools", std::move(items)}};
}

boost::system::result<ToolCallParams, ParamsRefusal> tool_call_params(bj::value params) {
  bj::object* o = params.if_object();
  if (!o) return ParamsRefusal{"params must be an object"};
  auto name = json::string_member(*o, "name");
  if (!name) return ParamsRefusal{"name must be a string"};
  if (name->empty()) return ParamsRefusal{"name must not be empty"};
  bj::value* args = o->if_contains("arguments");
  if (!args || args->is_null()) return ToolCallParams{std::string(*name), {}};
  if (!args->is_object()) return ParamsRefusal{"arguments must be an object"};
  // Move construction keeps the parsed storage: nothing of the arguments is copied.
  return ToolCallParams{std::string(*name), std::move(args->get_object())};
}

bj::value tool_call_result(const bj::value& result, bool is_error) {
  bj::object text;
  text["text"] = compact_json(result);
  text["type"] = "text";
  bj::object out;
  out["content"] = bj::array{std::move(text)};
  out["isError"] = is_error;
  return out;
}

}  // namespace korvel::mcp::protocol
