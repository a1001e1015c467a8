#include "policy/policy.hpp"

namespace korvel::policy {

namespace {

constexpr std::string_view kServer = "korvel";
constexpr std::string_view kToolPrefix = "mcp__korvel__";
constexpr std::string_view kUnknownItem = "unknown_item:";

std::optional<Violation> claude_init(const event::Init& init) {
  for (const auto& tool : init.tools)
    if (!std::string_view(tool).starts_with(kToolPrefix)) return Violation{ViolationKind::InitToolSurface, tool};
  if (auto name = foreign_server(init.mcp_servers)) return Violation{ViolationKind::ForeignMcp, std::move(name)};
  bool connected = !init.mcp_servers.empty();
  for (const auto& s : init.mcp_servers)
    if (s.status != "connected") connected = false;
  if (!connected) return Violation{ViolationKind::McpNotConnected, std::nullopt};
  if (!init.auth_source) return Violation{ViolationKind::UnexpectedAuthSource, std::nullopt};
  if (*init.auth_source != "none") return Violation{ViolationKind::UnexpectedAuthSource, init.auth_source};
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
  return "unknown_item";
}

std::optional<std::string> foreign_server(const std::vector<event::McpServerStatus>& servers) {
  for (const auto& s : servers)
    if (s.name != kServer) return s.name;
  return std::nullopt;
}

std::optional<Violation> Policy::observe(const event::BridgeEvent& ev) const {
  if (const auto* use = std::get_if<event::ToolUse>(&ev)) {
    if (!use->server) return Violation{ViolationKind::NativeTool, use->name};
    if (*use->server != kServer) return Violation{ViolationKind::ForeignMcp, use->server};
    return std::nullopt;
  }
  if (const auto* req = std::get_if<event::PermissionRequest>(&ev))
    return Violation{ViolationKind::UnexpectedPermissionPrompt, req->tool};
  if (const auto* other = std::get_if<event::Other>(&ev)) {
    std::string_view text = other->text;
    if (text.starts_with(kUnknownItem))
      return Violation{ViolationKind::UnknownItem, std::string(text.substr(kUnknownItem.size()))};
    return std::nullopt;
  }
  if (const auto* init = std::get_if<event::Init>(&ev)) {
    if (!codex_) return claude_init(*init);
    if (auto name = foreign_server(init->mcp_servers)) return Violation{ViolationKind::ForeignMcp, std::move(name)};
  }
  return std::nullopt;
}

}  // namespace korvel::policy
