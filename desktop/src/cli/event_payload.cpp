/*
 * Writes host envelopes as compact JSON text for the page by appending to a string in fixed key
 * orders. cli_event_payload writes the envelope header, then append_host_event dispatches the
 * HostEvent variant to HostWriter. HostWriter's bridge case calls append_bridge_event, which
 * dispatches the BridgeEvent variant to BridgeWriter. Each writer case opens {"type":..,"data":
 * and writes only the data. The visiting function then adds the closing brace, so every tagged
 * object is closed once by the function that visited it.
 */
#include "cli/event_payload.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "common/json.hpp"

namespace korvel::cli {

namespace {

using json::ObjectWriter;

// {"type":<tag>,"data": then the caller writes the data and closes with '}'.
void open_tagged(std::string& out, std::string_view tag) {
  out += "{\"type\":";
  json::append_string(out, tag);
  out += ",\"data\":";
}

// Writes the text as a JSON string, or null when absent, e.g. an Init with no model gives
// "model":null.
void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) json::append_string(out, *s);
  else out += "null";
}

struct BridgeWriter {
  std::string& out;

  void operator()(const event::Session& e) const {
    open_tagged(out, "session");
    json::append_string(out, e.id);
  }
  void operator()(const event::Init& e) const {
    open_tagged(out, "init");
    out += "{\"model\":";
    append_optional(out, e.model);
    out += ",\"tools\":[";
    // A comma goes before every element but the first, so an empty list gives [] and one tool
    // gives ["x"].
    for (std::size_t i = 0; i < e.tools.size(); ++i) {
      if (i) out += ',';
      json::append_string(out, e.tools[i]);
    }
    out += "],\"mcp_servers\":[";
    for (std::size_t i = 0; i < e.mcp_servers.size(); ++i) {
      if (i) out += ',';
      ObjectWriter(out).string("name", e.mcp_servers[i].name).string("status", e.mcp_servers[i].status).close();
    }
    out += "],\"auth_source\":";
    append_optional(out, e.auth_source);
    out += '}';
  }
  void operator()(const event::Text& e) const {
    open_tagged(out, "text");
    // Any TextKind other than Delta is written as "final".
    ObjectWriter(out).string("text", e.text).string("kind", e.kind == event::TextKind::Delta ? "delta" : "final").close();
  }
  void operator()(const event::Thinking& e) const {
    open_tagged(out, "thinking");
    json::append_string(out, e.text);
  }
  void operator()(const event::ToolUse& e) const {
    // Only server goes through optional_string here. input is written with string(), so it appears
    // as a JSON string value rather than a nested object.
    open_tagged(out, "tool_use");
    ObjectWriter(out).string("id", e.id).optional_string("server", e.server).string("name", e.name)
        .string("input", e.input).close();
  }
  void operator()(const event::ToolResult& e) const {
    open_tagged(out, "tool_result");
    ObjectWriter(out).string("id", e.id).string("output", e.output).boolean("is_error", e.is_error).close();
  }
  void operator()(const event::Usage& e) const {
    open_tagged(out, "usage");
    ObjectWriter(out).number("input", e.input).number("cache_read", e.cache_read)
        .number("cache_creation", e.cache_creation).number("output", e.output).number("reasoning", e.reasoning)
        .close();
  }
  void operator()(const event::PermissionRequest& e) const {
    open_tagged(out, "permission_request");
    ObjectWriter(out).string("request_id", e.request_id).string("tool", e.tool).string("input", e.input).close();
  }
  void operator()(const event::TurnDone& e) const {
    open_tagged(out, "turn_done");
    ObjectWriter(out).optional_string("error", e.error).close();
  }
  void operator()(const event::Other& e) const {
    open_tagged(out, "other");
    json::append_string(out, e.text);
  }
};

struct HostWriter {
  std::string& out;

  void operator()(const messages::HostEvent::Bridge& e) const {
    open_tagged(out, "bridge");
    // The bridge event's own object becomes this event's data. append_bridge_event closes that
    // inner object, and append_host_event then closes this one.
    append_bridge_event(out, e.event);
  }
  void operator()(const messages::HostEvent::Violation& e) const {
    open_tagged(out, "violation");
    ObjectWriter(out).string("kind", e.kind).close();
  }
  void operator()(const messages::HostEvent::TurnError& e) const {
    open_tagged(out, "turn_error");
    ObjectWriter(out).string("code", e.code).close();
  }
  void operator()(const messages::HostEvent::Resumable& e) const {
    open_tagged(out, "resumable");
    ObjectWriter(out).string("resume_id", e.resume_id).close();
  }
};

}  // namespace

void append_bridge_event(std::string& out, const event::BridgeEvent& event) {
  std::visit(BridgeWriter{out}, event);
  out += '}';
}

void append_host_event(std::string& out, const messages::HostEvent& event) {
  std::visit(HostWriter{out}, event.value);
  out += '}';
}

std::string cli_event_payload(const messages::Envelope& envelope) {
  std::string out;
  out.reserve(128);
  // The identifiers are placed between quotes without escaping, since boost's text form of a uuid
  // is hex digits and hyphens only.
  out += "{\"sessionId\":\"";
  out += boost::uuids::to_string(envelope.session_id);
  out += "\",\"turnId\":\"";
  out += boost::uuids::to_string(envelope.turn_id);
  out += "\",\"seq\":";
  // seq is written as a bare number, e.g. seq 7 gives "seq":7.
  out += std::to_string(envelope.seq);
  out += ",\"event\":";
  append_host_event(out, envelope.event);
  out += '}';
  return out;
}

}  // namespace korvel::cli
