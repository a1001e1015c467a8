/*
 * Sends each `codex exec --json` line to a handler by its "type". thread.started gives Session,
 * item.started and item.completed go through on_item, turn.completed and turn.failed give
 * TurnDone, and top-level errors give Other. Tool items get their id from call_id, which pairs an
 * id-less completion with the oldest pending start of its type through pending_. seen_ makes sure
 * a tool use that shows up at both start and completion is emitted once. pending_, seen_ and
 * counter_ persist across calls, so lines must be fed in stream order.
 */
#include "parse/codex.hpp"

#include "common/json.hpp"
#include "parse/tool_json.hpp"

namespace korvel::parse::codex {

namespace bj = boost::json;
using event::BridgeEvent;
using Events = std::vector<BridgeEvent>;

namespace {

// A missing or non-string message gives "error: error".
std::string error_text(const bj::object& o) {
  return "error: " + std::string(json::string_member(o, "message").value_or("error"));
}

// Codex's names are mapped onto the shared Usage fields, and reasoning tokens are counted in their
// own field. A non-object value gives default counts.
event::Usage usage_of(const bj::value& v) {
  event::Usage usage;
  if (const auto* u = v.if_object()) {
    usage.input = json::count_member(*u, "input_tokens");
    usage.cache_read = json::count_member(*u, "cached_input_tokens");
    usage.cache_creation = json::count_member(*u, "cache_write_input_tokens");
    usage.output = json::count_member(*u, "output_tokens");
    usage.reasoning = json::count_member(*u, "reasoning_output_tokens");
  }
  return usage;
}

// Called only for the three native item types, so anything other than the first two is web_search.
std::string_view native_argument_key(std::string_view type) {
  if (type == "command_execution") return "command";
  if (type == "file_change") return "changes";
  return "query";  // web_search
}

const bj::value* member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// Output text and error flag of a completed MCP tool call.
event::ToolResult mcp_result(const bj::object& item, std::string id) {
  // The output comes from result.Err when present (a string, or else its JSON text), which also
  // marks an error. Otherwise it is the text parts of result.Ok's content, or of result's own
  // content, or result when it is a string. A null "error" counts as absent. For example, status
  // "failed" with null result and null error gives an empty output with is_error true.
  event::ToolResult r{std::move(id), {}, false};
  const bj::value* result = member(item, "result");
  const bj::object* ro = result ? result->if_object() : nullptr;
  const bj::value* error = member(item, "error");
  if (error && error->is_null()) error = nullptr;
  bool failed = json::string_member(item, "status") == "failed";

  if (const bj::value* err = ro ? member(*ro, "Err") : nullptr) {
    if (const auto* s = err->if_string())
      r.output.assign(s->data(), s->size());
    else
      r.output = json::to_text(*err);
    r.is_error = true;
  } else {
    const bj::value* ok = ro ? member(*ro, "Ok") : nullptr;
    const bj::value* l = ok ? ok : result;
    const bj::object* lo = l ? l->if_object() : nullptr;
    const bj::array* content = lo ? json::array_member(*lo, "content") : nullptr;
    if (content)
      r.output = joined_text_parts(*content);
    else if (const auto* s = l ? l->if_string() : nullptr)
      r.output.assign(s->data(), s->size());
  }
  // isError on result or on result.Ok is consulted only when no error member is present and the
  // status is not failed.
  if (failed && !error) {
    r.is_error = true;
  } else if (!error && ro) {
    const bj::object* ok = json::object_member(*ro, "Ok");
    if (json::true_member(*ro, "isError") || (ok && json::true_member(*ok, "isError"))) r.is_error = true;
  }
  // A present error always marks the result an error. Its message, when it has one, replaces any
  // output found above.
  if (error) {
    if (const auto* eo = error->if_object())
      if (auto message = json::string_member(*eo, "message")) r.output = std::string(*message);
    r.is_error = true;
  }
  return r;
}

}  // namespace

// For example, an id-less command_execution start gets "call-1" and is queued as pending. Its
// id-less completion takes "call-1" back off the queue. A second id-less completion with nothing
// pending makes a fresh "call-2".
std::string CodexParser::call_id(const bj::object& item, std::string_view type, bool start) {
  auto id = json::string_member(item, "id");
  if (id && !id->empty()) return std::string(*id);
  if (!start) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second != type) continue;
      // The id is moved out before erase, because the iterator is invalid afterwards.
      std::string found = std::move(it->first);
      pending_.erase(it);
      return found;
    }
  }
  // The counter stops at UINT64_MAX instead of wrapping to 0.
  if (counter_ < UINT64_MAX) ++counter_;
  std::string made = "call-" + std::to_string(counter_);
  if (start) pending_.emplace_back(made, std::string(type));
  return made;
}

// Both start and completion call this, and whichever comes first emits the ToolUse while the other
// emits nothing. No ToolResult is produced for native tools. The input wraps the item's argument
// under its key, for example {"command":"ls"}, and is "{}" when the argument is absent.
void CodexParser::native_tool(const bj::object& item, std::string_view type, bool start, Events& out) {
  std::string id = call_id(item, type, start);
  if (seen_.contains(id)) return;
  std::string_view key = native_argument_key(type);
  std::string input = "{}";
  if (const bj::value* arg = member(item, key)) {
    bj::object wrapper;
    wrapper.emplace(key, *arg);
    input = json::to_text(wrapper);
  }
  out.push_back(event::ToolUse{id, std::nullopt, std::string(type), std::move(input)});
  seen_.insert(std::move(id));  // last: a line that throws before here leaves its tool use unseen
}

void CodexParser::mcp_tool(const bj::object& item, bool start, Events& out) {
  std::string id = call_id(item, "mcp_tool_call", start);
  // A completion emits a ToolUse only when its start never did, then always adds the ToolResult
  // after it.
  const bool fresh = !seen_.contains(id);
  if (fresh) {
    event::ToolUse use{id, std::nullopt, std::string(json::string_member(item, "tool").value_or(std::string_view())),
                       member_text_or_empty_object(item, "arguments")};
    if (auto server = json::string_member(item, "server")) use.server = std::string(*server);
    out.push_back(std::move(use));
  }
  if (!start) out.push_back(mcp_result(item, id));
  if (fresh) seen_.insert(std::move(id));  // last: a line that throws before here leaves its tool use unseen
}

void CodexParser::on_item(const bj::object& line, bool start, Events& out) {
  const bj::value* iv = member(line, "item");
  // A missing item gives "unknown_item:". An item that is not an object is read as an empty one,
  // so its type is "" and it gives the same "unknown_item:".
  if (!iv) {
    out.push_back(event::Other{"unknown_item:"});
    return;
  }
  static const bj::object empty;
  const bj::object& item = iv->is_object() ? iv->get_object() : empty;
  std::string_view type = json::string_member(item, "type").value_or(std::string_view());
  if (type == "error") {
    out.push_back(event::Other{error_text(item)});
  } else if (type == "agent_message") {
    // Message and reasoning starts carry no final text, so they are only noted as Other. The text
    // comes from the completion, and empty reasoning is dropped.
    if (start)
      out.push_back(event::Other{"unknown_item:agent_message"});
    else if (auto text = json::string_member(item, "text"))
      out.push_back(event::Text{std::string(*text), event::TextKind::Final});
  } else if (type == "reasoning") {
    auto text = json::string_member(item, "text");
    if (start)
      out.push_back(event::Other{"unknown_item:reasoning"});
    else if (text && !text->empty())
      out.push_back(event::Thinking{std::string(*text)});
  } else if (type == "command_execution" || type == "file_change" || type == "web_search") {
    native_tool(item, type, start, out);
  } else if (type == "mcp_tool_call") {
    mcp_tool(item, start, out);
  } else {
    out.push_back(event::Other{"unknown_item:" + std::string(type)});
  }
}

namespace {

// The outermost members that events_of and its handlers read.
constexpr std::string_view kKeys[] = {"type", "thread_id", "item", "usage", "error", "message"};

}  // namespace

CodexParser::CodexParser() noexcept : reader_(kKeys) {}

void CodexParser::events_of(std::string_view line, Events& out) {
  const bj::object* o = reader_.read(line);
  if (!o) return;
  auto type = json::string_member(*o, "type");
  if (!type) return;
  if (*type == "thread.started") {
    if (auto id = json::string_member(*o, "thread_id")) out.push_back(event::Session{std::string(*id)});
  } else if (*type == "item.started") {
    on_item(*o, true, out);
  } else if (*type == "item.completed") {
    on_item(*o, false, out);
  } else if (*type == "turn.completed") {
    // Usage comes before TurnDone, and only when a usage member is present. A clean turn's
    // TurnDone carries no error.
    if (const bj::value* u = member(*o, "usage")) out.push_back(usage_of(*u));
    out.push_back(event::TurnDone{});
  } else if (*type == "turn.failed") {
    const bj::object* err = json::object_member(*o, "error");
    auto message = err ? json::string_member(*err, "message") : std::nullopt;
    // A missing or empty message in a failed turn falls back to "error", so a failed turn always
    // carries an error text.
    out.push_back(event::TurnDone{message && !message->empty() ? std::string(*message) : std::string("error")});
  } else if (*type == "error") {
    out.push_back(event::Other{error_text(*o)});
  }
}

}  // namespace korvel::parse::codex
