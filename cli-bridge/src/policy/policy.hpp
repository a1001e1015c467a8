// Policy: the run-time half of the lockdown. It judges every bridge event of a turn before the
// event may reach the page and names the breach, if any. Pure: it never changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.hpp"
#include "provider/provider.hpp"

namespace korvel::policy {

// In this order; kind_name gives the word the page sees.
enum class ViolationKind {
  NativeTool,
  ForeignMcp,
  InitToolSurface,
  McpNotConnected,
  UnexpectedPermissionPrompt,
  UnknownItem,
  UnexpectedAuthSource,
};

// "native_tool", "foreign_mcp", "init_tool_surface", "mcp_not_connected",
// "unexpected_permission_prompt", "unknown_item", "unexpected_auth_source".
std::string_view kind_name(ViolationKind kind);

// A breach; the detail stays inside the host and never reaches the page.
struct Violation {
  ViolationKind kind;
  std::optional<std::string> detail;
  bool operator==(const Violation&) const = default;
};

// The name of the first server not named exactly "korvel", or none.
std::optional<std::string> foreign_server(const std::vector<event::McpServerStatus>& servers);

class Policy {
  bool codex_ = false;  // Codex: Init reports are checked only for foreign servers

 public:
  explicit Policy(bool codex) : codex_(codex) {}
  static Policy for_provider(provider::Provider p) { return Policy(p == provider::Provider::Codex); }
  bool codex() const { return codex_; }

  // Never throws: out of memory, a breach loses only its detail.
  std::optional<Violation> observe(const event::BridgeEvent& ev) const noexcept;
};

}  // namespace korvel::policy
