/*
 * Sends each Claude Code stream-json line to a handler by its "type". System init lines give
 * Session and Init, assistant messages give text, thinking and tool uses, user messages give tool
 * results, stream events give deltas, and result lines give usage and the turn's end. kKeys lists
 * the outer members the handlers read and is handed to the JsonLine reader as the members it
 * keeps. Handlers only append to the caller's vector and keep no state. Lines that are not
 * objects, lack "type" or carry an unhandled type give no event.
 */
#include "parse/claude.hpp"

#include "common/json.hpp"
#include "parse/tool_json.hpp"

namespace korvel::parse::claude {

namespace bj = boost::json;
using event::BridgeEvent;
using Events = std::vector<BridgeEvent>;

namespace {

std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

std::string string_or_empty(const bj::object& o, std::string_view key) {
  return std::string(json::string_member(o, key).value_or(std::string_view()));
}

// A non-init subtype is reported as "system:<subtype>", and a missing subtype gives just
// "system:". For init, Session goes out before Init, and only when session_id is a string.
void on_system(const bj::object& line, Events& out) {
  auto subtype = json::string_member(line, "subtype");
  if (subtype != "init") {
    out.push_back(event::Other{"system:" + std::string(subtype.value_or(std::string_view()))});
    return;
  }
  if (auto id = json::string_member(line, "session_id")) out.push_back(event::Session{std::string(*id)});
  event::Init init;
  init.model = owned(json::string_member(line, "model"));
  // Tool entries that are not strings are skipped. An MCP server is listed only when both name and
  // status are strings.
  if (const auto* tools = json::array_member(line, "tools")) {
    init.tools.reserve(tools->size());
    for (const auto& t : *tools)
      if (const auto* s = t.if_string()) init.tools.emplace_back(s->data(), s->size());
  }
  if (const auto* servers = json::array_member(line, "mcp_servers")) {
    for (const auto& s : *servers) {
      const auto* so = s.if_object();
      if (!so) continue;
      auto name = json::string_member(*so, "name");
      auto status = json::string_member(*so, "status");
      if (name && status) init.mcp_servers.push_back({std::string(*name), std::string(*status)});
    }
  }
  init.auth_source = owned(json::string_member(line, "apiKeySource"));
  out.push_back(std::move(init));
}

// "mcp__<server>__<name>" names an MCP tool of a server; anything else is a native tool.
event::ToolUse tool_use(const bj::object& block) {
  event::ToolUse use;
  use.id = string_or_empty(block, "id");
  std::string_view raw = json::string_member(block, "name").value_or(std::string_view());
  use.name = std::string(raw);
  if (raw.starts_with("mcp__")) {
    std::string_view rest = raw.substr(5);
    if (auto p = rest.find("__"); p != std::string_view::npos) {
      use.server = std::string(rest.substr(0, p));
      use.name = std::string(rest.substr(p + 2));
    }
  }
  use.input = member_text_or_empty_object(block, "input");
  return use;
}

// Blocks that are not objects or have no string type are dropped quietly. Unknown types become
// Other so they stay visible.
void on_block(const bj::value& v, Events& out) {
  const auto* block = v.if_object();
  if (!block) return;
  auto type = json::string_member(*block, "type");
  if (!type) return;
  if (*type == "text") {
    if (auto text = json::string_member(*block, "text")) out.push_back(event::Text{std::string(*text), event::TextKind::Final});
  } else if (*type == "thinking") {
    auto thinking = json::string_member(*block, "thinking");
    // Empty thinking text gives no event here or in the delta path.
    if (thinking && !thinking->empty()) out.push_back(event::Thinking{std::string(*thinking)});
  } else if (*type == "redacted_thinking") {
  } else if (*type == "tool_use") {
    out.push_back(tool_use(*block));
  } else if (*type == "mcp_tool_use" || *type == "server_tool_use") {
    // These block types keep their name whole and get no server, unlike the "mcp__" split in
    // tool_use.
    out.push_back(event::ToolUse{string_or_empty(*block, "id"), std::nullopt, string_or_empty(*block, "name"),
                                 member_text_or_empty_object(*block, "input")});
  } else {
    out.push_back(event::Other{"unknown_item:assistant_block:" + std::string(*type)});
  }
}

void on_assistant(const bj::object& line, Events& out) {
  const auto* message = json::object_member(line, "message");
  if (!message) return;
  auto it = message->find("content");
  if (it == message->end()) return;
  // Message content may be a plain string, giving one final Text, or an array of blocks handled in
  // order. Any other form gives nothing.
  if (const auto* s = it->value().if_string()) {
    out.push_back(event::Text{std::string(s->data(), s->size()), event::TextKind::Final});
  } else if (const auto* blocks = it->value().if_array()) {
    for (const auto& b : *blocks) on_block(b, out);
  }
}

// Returns the content as a string, or as the parts joined by joined_text_parts when it is an
// array. It returns an empty string when content is absent or of another kind.
std::string result_content(const bj::object& part) {
  auto it = part.find("content");
  if (it == part.end()) return {};
  if (const auto* s = it->value().if_string()) return std::string(s->data(), s->size());
  if (const auto* a = it->value().if_array()) return joined_text_parts(*a);
  return {};
}

// Only "tool_result" parts count. is_error is set only when the member is literally true.
void on_user(const bj::object& line, Events& out) {
  const auto* message = json::object_member(line, "message");
  if (!message) return;
  const auto* content = json::array_member(*message, "content");
  if (!content) return;
  for (const auto& v : *content) {
    const auto* part = v.if_object();
    if (!part || json::string_member(*part, "type") != "tool_result") continue;
    out.push_back(event::ToolResult{string_or_empty(*part, "tool_use_id"), result_content(*part),
                                    json::true_member(*part, "is_error")});
  }
}

void on_stream_event(const bj::object& line, Events& out) {
  const auto* ev = json::object_member(line, "event");
  // Only content_block_delta events are read. Text deltas are marked TextKind::Delta, which sets
  // them apart from the final text of assistant messages.
  if (!ev || json::string_member(*ev, "type") != "content_block_delta") return;
  const auto* delta = json::object_member(*ev, "delta");
  if (!delta) return;
  auto type = json::string_member(*delta, "type");
  if (type == "text_delta") {
    if (auto text = json::string_member(*delta, "text")) out.push_back(event::Text{std::string(*text), event::TextKind::Delta});
  } else if (type == "thinking_delta") {
    auto thinking = json::string_member(*delta, "thinking");
    if (thinking && !thinking->empty()) out.push_back(event::Thinking{std::string(*thinking)});
  }
}

std::optional<std::string> turn_error(const bj::object& line) {
  auto subtype = json::string_member(line, "subtype");
  // A turn counts as clean only when is_error is not true and the subtype is "success". Otherwise
  // the first available value is used: "interrupted" for the two abort reasons, then a non-empty
  // result, then a non-empty subtype, then "error". For example,
  // {"is_error":true,"subtype":"success","result":""} gives "success".
  if (!json::true_member(line, "is_error") && subtype == "success") return std::nullopt;
  // Claude Code ends a turn stopped by an interrupt request with "aborted_streaming" while it
  // streams and "aborted_tools" while a tool call runs.
  const auto reason = json::string_member(line, "terminal_reason");
  if (reason == "aborted_streaming" || reason == "aborted_tools") return "interrupted";
  auto result = json::string_member(line, "result");
  if (result && !result->empty()) return std::string(*result);
  if (subtype && !subtype->empty()) return std::string(*subtype);
  return "error";
}

void on_result(const bj::object& line, Events& out) {
  // A "usage" member that is not an object still gives a Usage with default counts. Usage always
  // comes before TurnDone.
  if (auto it = line.find("usage"); it != line.end()) {
    event::Usage usage;
    if (const auto* u = it->value().if_object()) {
      usage.input = json::count_member(*u, "input_tokens");
      usage.cache_read = json::count_member(*u, "cache_read_input_tokens");
      usage.cache_creation = json::count_member(*u, "cache_creation_input_tokens");
      usage.output = json::count_member(*u, "output_tokens");
    }
    out.push_back(usage);
  }
  out.push_back(event::TurnDone{turn_error(line)});
}

// The outermost members that the handlers above read.
constexpr std::string_view kKeys[] = {"type", "subtype", "session_id", "model", "tools",
                                      "mcp_servers", "apiKeySource", "message", "event", "usage",
                                      "is_error", "terminal_reason", "result"};

}  // namespace

ClaudeParser::ClaudeParser() noexcept : reader_(kKeys) {}

// Unrecognised top-level types give no event, even as Other.
void ClaudeParser::events_of(std::string_view line, Events& out) {
  const bj::object* o = reader_.read(line);
  if (!o) return;
  auto type = json::string_member(*o, "type");
  if (!type) return;
  if (*type == "system")
    on_system(*o, out);
  else if (*type == "assistant")
    on_assistant(*o, out);
  else if (*type == "user")
    on_user(*o, out);
  else if (*type == "stream_event")
    on_stream_event(*o, out);
  else if (*type == "result")
    on_result(*o, out);
}

}  // namespace korvel::parse::claude
