/*
 * Turns each input line into a Request, a Notification or a finished error line, and builds every
 * reply line and MCP result that the loop writes. parse_line scans a leading object one member at
 * a time, and reads a params object the same way. When the arguments member is an object, it is
 * copied straight to compact text and never built as a value; tool_call_params then takes that
 * text as it is. The reply builders fill objects and serialize them with compact_json.
 */
#include "protocol.hpp"

#include "common/json.hpp"
#include "common/json_scan.hpp"
#include "common/utf8.hpp"

namespace korvel::mcp::protocol {

// A missing input_schema fails the entry, but any value it has, null included, is kept. Members
// other than the three are ignored.
std::optional<HostTool> read_host_tool(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (!o) return std::nullopt;
  auto name = json::string_member(*o, "name");
  auto description = json::string_member(*o, "description");
  const bj::value* schema = o->if_contains("input_schema");
  if (!name || !description || !schema) return std::nullopt;
  return HostTool{std::string(*name), std::string(*description), *schema};
}

namespace {

// Walks the members of an object whose brace is read; `member(name)` reads each one's value.
template <class Member>
bool walk_object(json::scan::Reader& reader, Member member) {
  bool closed = false;
  if (reader.next('}', closed)) return closed;  // "{}", or a comma where a key must be
  while (!closed) {
    auto key = reader.string();
    if (!key) return false;
    const std::string name(*key);
    // Each key needs a colon, a value that `member` accepts, and then a comma or the closing
    // brace. Any failure rejects the whole object and so the whole line.
    if (!reader.consume(':') || !member(name) || !reader.next('}', closed)) return false;
  }
  return true;
}

// A params object, the brace read: its arguments object goes straight to its compact text in
// `arguments`, every other member into `params`. The last of a repeated key counts, as when built.
bool read_params(json::scan::Reader& reader, bj::object& params, std::optional<std::string>& arguments) {
  return walk_object(reader, [&](const std::string& name) {
    // Only an object argument is kept as text. Any other kind goes through reader.value() into
    // params, where tool_call_params refuses it.
    if (name == "arguments" && reader.at('{')) {
      std::string text;
      if (!reader.canonical(text)) return false;
      // Drops an earlier non-object arguments so that the last key wins. For example,
      // {"arguments":1,"arguments":{}} leaves only the text.
      params.erase(name);
      arguments = std::move(text);
      return true;
    }
    auto value = reader.value();
    if (!value) return false;
    // A later non-object arguments overrides earlier text, so the params member counts from then
    // on.
    if (name == "arguments") arguments.reset();
    params[name] = std::move(value->value);
    return true;
  });
}

// The line's outer object, the brace already read; false where the text is not JSON.
bool read_line_object(json::scan::Reader& reader, bj::object& line, std::optional<std::string>& arguments) {
  return walk_object(reader, [&](const std::string& name) {
    // Only an object params is walked member by member. Any other params stays a plain value for
    // tool_call_params to refuse.
    if (name == "params" && reader.enter('{')) {
      bj::object params;
      arguments.reset();  // what an earlier params held
      if (!read_params(reader, params, arguments)) return false;
      line[name] = std::move(params);
      return true;
    }
    auto value = reader.value();
    if (!value) return false;
    if (name == "params") arguments.reset();
    line[name] = std::move(value->value);
    return true;
  });
}

}  // namespace

boost::system::result<Incoming, LineError> parse_line(std::string_view line) {
  const std::string_view text = utf8::trim(line);
  // The one-pass reader accepts what json::read accepts, and reads the escapes of a large argument
  // string many bytes at a time.
  json::scan::Reader reader(text);
  bj::object o;
  std::optional<std::string> arguments;
  if (reader.enter('{')) {
    if (!read_line_object(reader, o, arguments) || !reader.finish())
      return LineError{error_response(nullptr, -32700, "Parse error")};
  } else {
    // The text is not an object. It is scanned again from the start only to tell invalid JSON
    // (-32700) from valid JSON that is no request, such as an array or 42 (-32600).
    reader.reset(text);
    auto value = reader.value();
    if (!value || !reader.finish()) return LineError{error_response(nullptr, -32700, "Parse error")};
    return LineError{error_response(nullptr, -32600, "Invalid Request")};
  }
  const bj::value* id = o.if_contains("id");
  auto method = json::string_member(o, "method");
  // A missing or non-string method gets -32600, with the id echoed when one was given.
  if (!method) return LineError{error_response(id ? *id : bj::value(nullptr), -32600, "Invalid Request")};
  // The parsed line is dropped here: its params move out instead of being copied.
  bj::value* params = o.if_contains("params");
  bj::value p = params ? std::move(*params) : bj::value(nullptr);
  // An id, even a null one, makes a Request; a line without one is a Notification.
  if (id) return Incoming{Request{std::string(*method), *id, std::move(p), std::move(arguments)}};
  return Incoming{Notification{std::string(*method), std::move(p), std::move(arguments)}};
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
  // Echoes the asked version when it is one of the three listed, else answers with the newest. For
  // example, "2024-11-05" is echoed, while "1.0" gets "2025-06-18".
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

boost::system::result<ToolCallParams, ParamsRefusal> tool_call_params(const bj::value& params,
                                                                      std::optional<std::string> arguments) {
  const bj::object* o = params.if_object();
  if (!o) return ParamsRefusal{"params must be an object"};
  auto name = json::string_member(*o, "name");
  if (!name) return ParamsRefusal{"name must be a string"};
  if (name->empty()) return ParamsRefusal{"name must not be empty"};
  // Text taken by parse_line wins, since its arguments member was already erased from params.
  if (arguments) return ToolCallParams{std::string(*name), std::move(*arguments)};
  const bj::value* args = o->if_contains("arguments");
  // Absent or null arguments become the text of an empty object.
  if (!args || args->is_null()) return ToolCallParams{std::string(*name), "{}"};
  if (!args->is_object()) return ParamsRefusal{"arguments must be an object"};
  return ToolCallParams{std::string(*name), compact_json(*args)};
}

bj::value tool_call_result(const bj::value& result, bool is_error) {
  bj::object text;
  // The host's result goes back as a single text item holding its compact JSON, with isError
  // carried beside it.
  text["text"] = compact_json(result);
  text["type"] = "text";
  bj::object out;
  out["content"] = bj::array{std::move(text)};
  out["isError"] = is_error;
  return out;
}

}  // namespace korvel::mcp::protocol
