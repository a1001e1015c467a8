/*
 * Tests the provider keys, the violation kind names and the policy's verdicts on every event
 * variant. One table holds each case's event with two expected verdicts, one from the policy built
 * for Claude Code and one from the policy built for Codex. Both policies judge every case. A last
 * test pins how foreign_server picks a name from a server list.
 */
#include "policy/policy.hpp"

#include <gtest/gtest.h>

#include "testing/event_print.hpp"
#include "provider/provider.hpp"

using namespace korvel::event;
using namespace korvel::policy;
using korvel::provider::Provider;
namespace provider = korvel::provider;

// from_key accepts only the exact lowercase keys. A different case, a trailing space, the empty
// string and a string_view of six bytes that ends in a NUL all give nullopt.
TEST(Provider, KeysAreExact) {
  EXPECT_EQ(provider::key(Provider::Claude), "claude");
  EXPECT_EQ(provider::key(Provider::Codex), "codex");
  struct Case {
    std::string_view key;
    std::optional<Provider> want;
  } cases[] = {
      {"claude", Provider::Claude}, {"codex", Provider::Codex}, {"CODEX", std::nullopt}, {"Claude", std::nullopt},
      {"claude ", std::nullopt},    {"", std::nullopt},         {std::string_view("codex\0", 6), std::nullopt},
  };
  // The key is printed between quotes so that a trailing space or NUL byte shows in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(provider::from_key(c.key), c.want) << "'" << c.key << "'";
}

// kind_name must give the snake_case name of each of the seven kinds listed here.
TEST(Policy, KindNames) {
  const std::pair<ViolationKind, std::string_view> names[] = {
      {ViolationKind::NativeTool, "native_tool"},
      {ViolationKind::ForeignMcp, "foreign_mcp"},
      {ViolationKind::InitToolSurface, "init_tool_surface"},
      {ViolationKind::McpNotConnected, "mcp_not_connected"},
      {ViolationKind::UnexpectedPermissionPrompt, "unexpected_permission_prompt"},
      {ViolationKind::UnknownItem, "unknown_item"},
      {ViolationKind::UnexpectedAuthSource, "unexpected_auth_source"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(kind_name(kind), name);
}

namespace {

// An empty optional in either column means that policy must report no violation for the event.
struct Case {
  const char* what;
  BridgeEvent event;
  std::optional<Violation> claude;  // verdict without the Codex flag
  std::optional<Violation> codex;   // verdict with it
};

// The model name is fixed because no case below expects it to change a verdict.
Init init(std::vector<std::string> tools, std::vector<McpServerStatus> servers, std::optional<std::string> auth) {
  return Init{"model", std::move(tools), std::move(servers), std::move(auth)};
}

// The detail defaults to nullopt, so a case written v(K::McpNotConnected) only equals a violation
// that carries no detail.
Violation v(ViolationKind k, std::optional<std::string> d = std::nullopt) { return Violation{k, std::move(d)}; }

// This is the one server entry that a locked-down init carries.
const McpServerStatus korvel_up{"korvel", "connected"};

}  // namespace

TEST(Policy, JudgesEveryVariant) {
  using K = ViolationKind;
  // The Codex column shows that the Codex policy reports no init tool surface, connection or
  // credential-source violation, yet still reports a foreign server. Where an init has both an
  // extra native tool and a foreign server, the Claude policy reports the tool. The name
  // "mcp__korvel_" lacks the prefix's final underscore, so it is not a korvel tool. Only an Other
  // that starts with "unknown_item:" is flagged, and a Text holding that string is not judged.
  const Case cases[] = {
      {"locked-down init", init({"mcp__korvel__echo", "mcp__korvel__x"}, {korvel_up}, "none"), {}, {}},
      {"init with no tools", init({}, {korvel_up}, "none"), {}, {}},
      {"extra native tool, even beside a foreign server",
       init({"mcp__korvel__echo", "Bash"}, {korvel_up, {"github", "connected"}}, "none"),
       v(K::InitToolSurface, "Bash"), v(K::ForeignMcp, "github")},
      {"tool shorter than the prefix", init({"mcp__korvel_"}, {korvel_up}, "none"), v(K::InitToolSurface, "mcp__korvel_"),
       {}},
      {"foreign server", init({}, {korvel_up, {"other", "connected"}}, "none"), v(K::ForeignMcp, "other"),
       v(K::ForeignMcp, "other")},
      {"server name differs in case", init({}, {{"Korvel", "connected"}}, "none"), v(K::ForeignMcp, "Korvel"),
       v(K::ForeignMcp, "Korvel")},
      {"korvel not connected", init({}, {{"korvel", "pending"}}, "none"), v(K::McpNotConnected), {}},
      {"no servers", init({}, {}, "none"), v(K::McpNotConnected), {}},
      {"korvel twice, once not connected", init({}, {korvel_up, {"korvel", "failed"}}, "none"), v(K::McpNotConnected), {}},
      {"no credential source", init({}, {korvel_up}, std::nullopt), v(K::UnexpectedAuthSource), {}},
      {"API key credential source", init({}, {korvel_up}, "ANTHROPIC_API_KEY"),
       v(K::UnexpectedAuthSource, "ANTHROPIC_API_KEY"), {}},
      {"Codex init with a native tool and no source", init({"shell"}, {korvel_up}, std::nullopt),
       v(K::InitToolSurface, "shell"), {}},
      {"native tool use", ToolUse{"t", std::nullopt, "Bash", "{}"}, v(K::NativeTool, "Bash"), v(K::NativeTool, "Bash")},
      {"korvel tool use", ToolUse{"t", "korvel", "echo", "{}"}, {}, {}},
      {"tool use of a server named in other case", ToolUse{"t", "KORVEL", "echo", "{}"}, v(K::ForeignMcp, "KORVEL"),
       v(K::ForeignMcp, "KORVEL")},
      {"tool use with an empty server name", ToolUse{"t", "", "echo", "{}"}, v(K::ForeignMcp, ""), v(K::ForeignMcp, "")},
      {"permission request", PermissionRequest{"r", "Bash", "{}"}, v(K::UnexpectedPermissionPrompt, "Bash"),
       v(K::UnexpectedPermissionPrompt, "Bash")},
      {"unknown item with detail", Other{"unknown_item:assistant_block:image"},
       v(K::UnknownItem, "assistant_block:image"), v(K::UnknownItem, "assistant_block:image")},
      {"unknown item alone", Other{"unknown_item:"}, v(K::UnknownItem, ""), v(K::UnknownItem, "")},
      {"prefix without colon", Other{"unknown_item"}, {}, {}},
      {"unknown item not at the start", Other{"x unknown_item:y"}, {}, {}},
      {"informational other", Other{"system:api_retry"}, {}, {}},
      {"session", Session{"s"}, {}, {}},
      {"text", Text{"unknown_item:x", TextKind::Final}, {}, {}},
      {"thinking", Thinking{"t"}, {}, {}},
      {"tool result", ToolResult{"t", "o", true}, {}, {}},
      {"usage", Usage{1, 2, 3, 4, 5}, {}, {}},
      {"turn done", TurnDone{"lockdown_failed"}, {}, {}},
  };
  // for_provider decides the codex() flag, which is checked before any verdict.
  const Policy claude = Policy::for_provider(Provider::Claude), codex = Policy::for_provider(Provider::Codex);
  EXPECT_FALSE(claude.codex());
  EXPECT_TRUE(codex.codex());
  // Each event goes through both policies, and the message names which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(claude.observe(c.event), c.claude) << "Claude Code: " << c.what;
    EXPECT_EQ(codex.observe(c.event), c.codex) << "Codex: " << c.what;
  }
}

// The first name that differs from "korvel" in any way, trailing space included, is the foreign
// server. Status does not matter, and repeated korvel entries are never foreign.
TEST(Policy, ForeignServerIsTheFirstOtherName) {
  EXPECT_EQ(foreign_server({}), std::nullopt);
  EXPECT_EQ(foreign_server({korvel_up, {"korvel", "failed"}}), std::nullopt);
  EXPECT_EQ(foreign_server({korvel_up, {"a", "connected"}, {"b", "connected"}}), "a");
  EXPECT_EQ(foreign_server({{"korvel ", "connected"}}), "korvel ");
}
