/*
 * Judges bridge events against the lockdown: observe() looks at the event's kind and returns the
 * first rule it breaks, while other kinds pass. A tool use must name the server "korvel", a
 * permission prompt always breaches, and an "unknown_item:" report carries its item as the detail.
 * An Init report is checked in full through claude_init, or only for foreign servers when codex_
 * is set.
 */
#include "policy/policy.hpp"

#include <new>

namespace korvel::policy {

namespace {

constexpr std::string_view kServer = "korvel";
constexpr std::string_view kToolPrefix = "mcp__korvel__";
constexpr std::string_view kUnknownItem = "unknown_item:";

// A breach with a copy of its detail, or without the detail when not even that copy can be made:
// running out of memory never turns a breach into a pass.
Violation breach(ViolationKind kind, std::optional<std::string_view> detail = std::nullopt) noexcept {
  Violation v{kind, std::nullopt};
  if (detail) {
    try {
      v.detail.emplace(*detail);
    } catch (const std::bad_alloc&) {
    }
  }
  return v;
}

const event::McpServerStatus* first_foreign(const std::vector<event::McpServerStatus>& servers) noexcept {
  for (const auto& s : servers)
    if (s.name != kServer) return &s;
  return nullptr;
}

std::optional<Violation> claude_init(const event::Init& init) noexcept {
  for (const auto& tool : init.tools)
    if (!std::string_view(tool).starts_with(kToolPrefix)) return breach(ViolationKind::InitToolSurface, tool);
  if (const auto* foreign = first_foreign(init.mcp_servers)) return breach(ViolationKind::ForeignMcp, foreign->name);
  // An empty server list fails this check; otherwise every server must report exactly "connected".
  bool connected = !init.mcp_servers.empty();
  for (const auto& s : init.mcp_servers)
    if (s.status != "connected") connected = false;
  if (!connected) return breach(ViolationKind::McpNotConnected);
  // A missing auth source breaches without a detail; any value other than "none" is kept as the
  // detail.
  if (!init.auth_source) return breach(ViolationKind::UnexpectedAuthSource);
  if (*init.auth_source != "none") return breach(ViolationKind::UnexpectedAuthSource, *init.auth_source);
  return std::nullopt;
}

}  // namespace

std::string_view kind_name(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::NativeTool: return "native_tool";
    case ViolationKind::ForeignMcp: return "foreign_mcp";
    case ViolationKind::InitToolSurface: return "init_tool_surface";
    case ViolationKind::McpNotConnected: return "mcp_not_connected";
    case ViolationKind::UnexpectedPermissionPrompt: return "unexpected_permission_prompt";
    case ViolationKind::UnknownItem: return "unknown_item";
    case ViolationKind::UnexpectedAuthSource: return "unexpected_auth_source";
  }
  // Reached only for a value outside the enumerators, which then reads as "unknown_item".
  return "unknown_item";
}

std::optional<std::string> foreign_server(const std::vector<event::McpServerStatus>& servers) {
  if (const auto* foreign = first_foreign(servers)) return foreign->name;
  return std::nullopt;
}

std::optional<Violation> Policy::observe(const event::BridgeEvent& ev) const noexcept {
  if (const auto* use = std::get_if<event::ToolUse>(&ev)) {
    // No server means a native tool of the CLI itself, and its tool name becomes the detail.
    if (!use->server) return breach(ViolationKind::NativeTool, use->name);
    if (*use->server != kServer) return breach(ViolationKind::ForeignMcp, *use->server);
    return std::nullopt;
  }
  if (const auto* req = std::get_if<event::PermissionRequest>(&ev))
    return breach(ViolationKind::UnexpectedPermissionPrompt, req->tool);
  if (const auto* other = std::get_if<event::Other>(&ev)) {
    std::string_view text = other->text;
    // The detail is the text after the prefix, e.g. "unknown_item:foo" gives "foo".
    if (text.starts_with(kUnknownItem)) return breach(ViolationKind::UnknownItem, text.substr(kUnknownItem.size()));
    return std::nullopt;
  }
  if (const auto* init = std::get_if<event::Init>(&ev)) {
    // A Codex report passes unless a server is foreign; its tools, connection state and auth
    // source are not checked.
    if (!codex_) return claude_init(*init);
    if (const auto* foreign = first_foreign(init->mcp_servers)) return breach(ViolationKind::ForeignMcp, foreign->name);
  }
  return std::nullopt;
}

}  // namespace korvel::policy
