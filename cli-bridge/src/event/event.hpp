// BridgeEvent: the one event type that both stream parsers produce and everything downstream sees.
// Every variant owns its strings; nothing points into the parsed line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvel::event {

// One MCP server as the CLI reports it at start ("connected" is the only status any rule tests).
struct McpServerStatus {
  std::string name;
  std::string status;
  bool operator==(const McpServerStatus&) const = default;
};

// The CLI's own conversation identifier (Claude Code's session id, Codex's thread id).
struct Session {
  std::string id;
  bool operator==(const Session&) const = default;
};

// The CLI's start-up report.
struct Init {
  std::optional<std::string> model;
  std::vector<std::string> tools;
  std::vector<McpServerStatus> mcp_servers;
  std::optional<std::string> auth_source;
  bool operator==(const Init&) const = default;
};

enum class TextKind { Delta, Final };

// Assistant text: a streamed piece (Delta) or a whole message (Final).
struct Text {
  std::string text;
  TextKind kind = TextKind::Final;
  bool operator==(const Text&) const = default;
};

struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};

// A tool call; `server` only for an MCP tool of a named server, `input` compact JSON text ("{}" without arguments).
struct ToolUse {
  std::string id;
  std::optional<std::string> server;
  std::string name;
  std::string input;
  bool operator==(const ToolUse&) const = default;
};

struct ToolResult {
  std::string id;
  std::string output;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

// Token counts of one turn; a count the CLI does not report is 0.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  bool operator==(const Usage&) const = default;
};

// No parser produces this; the lockdown policy refuses it wherever it comes from.
struct PermissionRequest {
  std::string request_id;
  std::string tool;
  std::string input;
  bool operator==(const PermissionRequest&) const = default;
};

// End of a turn: no error on success, else an error text or class.
struct TurnDone {
  std::optional<std::string> error;
  bool operator==(const TurnDone&) const = default;
};

// Free text: "system:<subtype>", "error: <message>", or "unknown_item:<what>" (a lockdown violation).
struct Other {
  std::string text;
  bool operator==(const Other&) const = default;
};

// The index of each alternative is its serialised tag order.
using BridgeEvent =
    std::variant<Session, Init, Text, Thinking, ToolUse, ToolResult, Usage, PermissionRequest, TurnDone, Other>;

}  // namespace korvel::event
