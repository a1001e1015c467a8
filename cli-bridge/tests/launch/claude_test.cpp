// The Claude Code command line and its MCP configuration JSON.
#include "launch/claude.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using korvel::launch::LaunchError;
using korvel::launch::LaunchSpec;
using korvel::launch::McpServerConfig;
namespace claude = korvel::launch::claude;

namespace {

using Args = std::vector<std::string>;

// The three fields fill, in order, the sidecar command, the KORVEL_HOST_URL value and the
// KORVEL_SECRET_FILE value, as the expected JSON below shows.
const McpServerConfig kMcp{"/app/korvel-mcp", "http://127.0.0.1:40001", "/data/cli/run/abc/secret"};
// The expected config has no whitespace and sorted keys at every level ("args" before "command"
// before "env" before "type"), so a plain string comparison pins the whole output.
const std::string kMcpJson =
    R"({"mcpServers":{"korvel":{"args":[],"command":"/app/korvel-mcp","env":{"KORVEL_HOST_URL":"http://127.0.0.1:40001","KORVEL_SECRET_FILE":"/data/cli/run/abc/secret"},"type":"stdio"}}})";
const std::string kUuid = "0b7e1c5a-3f2d-4e8a-9c6b-1a2b3c4d5e6f";

// Every successful Claude build starts with these twenty arguments. The empty string after
// "--tools" counts as an argument of its own. mcp_argument is either the inline JSON or the named
// config file path.
Args locked_down(const std::string& mcp_argument) {
  return {"--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
          "--include-partial-messages", "--restricted", "--tools", "", "--strict-mcp-config", "--mcp-config", mcp_argument,
          "--permission-mode", "dontAsk", "--permission-prompts", "none", "--disable-slash-commands",
          "--allowedTools", "mcp__korvel"};
}

// Takes the list by value so the caller's prefix stays untouched and the tail is appended to a
// copy.
Args plus(Args a, const Args& tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

// No prompt is set, because the Claude builder never reads it (see "prompt is ignored").
LaunchSpec base_spec() {
  LaunchSpec s;
  s.program = "/usr/local/bin/claude";
  s.workdir = "/data/cli/claude/work/s-abcdefghijklmnop";
  s.mcp = kMcp;
  return s;
}

TEST(ClaudeMcpConfig, CompactWithSortedKeys) {
  auto json = claude::mcp_config_json(kMcp);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, kMcpJson);
}

// Quotes and backslashes become \" and \\, and a tab becomes \t, while the space stays as it is.
TEST(ClaudeMcpConfig, EscapesStringsAsJsonRequires) {
  McpServerConfig mcp{"/app dir/\"q\"\\mcp", "http://127.0.0.1:1", "/s\tx"};
  auto json = claude::mcp_config_json(mcp);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"mcpServers":{"korvel":{"args":[],"command":"/app dir/\"q\"\\mcp","env":{"KORVEL_HOST_URL":"http://127.0.0.1:1","KORVEL_SECRET_FILE":"/s\tx"},"type":"stdio"}}})");
}

// Each pass corrupts a different field through the conditional lvalue: pass 0 the command, pass 1
// the secret file. Both paths are validated.
TEST(ClaudeMcpConfig, NonUtf8PathsAreInvalid) {
  for (int which = 0; which < 2; ++which) {
    McpServerConfig mcp = kMcp;
    (which == 0 ? mcp.command : mcp.secret_file) = std::string("/bad\xff\xfe");
    auto json = claude::mcp_config_json(mcp);
    // Streaming `which` into the failure message tells which of the two passes broke.
    ASSERT_FALSE(json) << which;
    EXPECT_EQ(json.error(), LaunchError::InvalidPath);
  }
}

struct BuildCase {
  const char* name;
  std::function<void(LaunchSpec&)> edit;
  Args expected;
};

// Optional parts are appended after the fixed prefix in this order: instructions file, model,
// resume id. A named config file replaces the inline JSON in the "--mcp-config" slot.
TEST(ClaudeBuild, ArgumentListsWhole) {
  const BuildCase cases[] = {
      {"bare: JSON inline, twenty arguments", [](LaunchSpec&) {}, locked_down(kMcpJson)},
      {"config file named instead of JSON", [](LaunchSpec& s) { s.mcp_config_file = "/run/x/mcp.json"; },
       locked_down("/run/x/mcp.json")},
      {"instructions only", [](LaunchSpec& s) { s.instructions_file = "/run/x/instructions.md"; },
       plus(locked_down(kMcpJson), {"--append-system-prompt-file", "/run/x/instructions.md"})},
      {"model only", [](LaunchSpec& s) { s.model = "claude-sonnet-4-5"; },
       plus(locked_down(kMcpJson), {"--model", "claude-sonnet-4-5"})},
      {"resume only, upper-case hex", [](LaunchSpec& s) { s.resume_id = "0B7E1C5A-3F2D-4E8A-9C6B-1A2B3C4D5E6F"; },
       plus(locked_down(kMcpJson), {"--resume", "0B7E1C5A-3F2D-4E8A-9C6B-1A2B3C4D5E6F"})},
      {"all three in order",
       [](LaunchSpec& s) {
         s.mcp_config_file = "/run/x/mcp.json";
         s.instructions_file = "/run/x/instructions.md";
         s.model = "opus";
         s.resume_id = kUuid;
       },
       plus(locked_down("/run/x/mcp.json"),
            {"--append-system-prompt-file", "/run/x/instructions.md", "--model", "opus", "--resume", kUuid})},
      {"prompt is ignored", [](LaunchSpec& s) { s.prompt = "hello"; }, locked_down(kMcpJson)},
  };
  for (const auto& c : cases) {
    // A fresh spec for each case keeps one case's edits from leaking into the next.
    auto spec = base_spec();
    c.edit(spec);
    auto args = claude::build(spec);
    ASSERT_TRUE(args) << c.name;
    EXPECT_EQ(*args, c.expected) << c.name;
  }
  auto bare = claude::build(base_spec());
  // Pins the count separately, so that adding or dropping a fixed flag fails here even if the case
  // lists were updated in step.
  EXPECT_EQ(bare->size(), 20u);
}

struct ErrorCase {
  const char* name;
  std::function<void(LaunchSpec&)> edit;
  LaunchError expected;
};

// The cases fix the order of checks. First come the MCP paths (the config file if one is named,
// otherwise the inline sidecar paths), then the model, then the resume id, and last the
// instructions path.
TEST(ClaudeBuild, FirstFailingCheckDecides) {
  const std::string bad_utf8 = "/run/\xc3\x28/file";
  const ErrorCase cases[] = {
      {"config file path not UTF-8", [&](LaunchSpec& s) { s.mcp_config_file = bad_utf8; }, LaunchError::InvalidPath},
      {"inline JSON with a sidecar path not UTF-8", [&](LaunchSpec& s) { s.mcp.command = bad_utf8; },
       LaunchError::InvalidPath},
      {"bad path beats bad model",
       [&](LaunchSpec& s) {
         s.mcp.secret_file = bad_utf8;
         s.model = "-x";
       },
       LaunchError::InvalidPath},
      {"config file named: a bad sidecar path is not looked at",
       [&](LaunchSpec& s) {
         s.mcp_config_file = "/run/x/mcp.json";
         s.mcp.command = bad_utf8;
         // This would be rejected as a model name. With a config file named, the bad command path
         // is skipped, so the model check is the first to fail.
         s.model = "bypassPermissions";
       },
       LaunchError::InvalidModel},
      {"model beats resume id",
       [](LaunchSpec& s) {
         s.model = "bad model";
         s.resume_id = "nope";
       },
       LaunchError::InvalidModel},
      {"resume id of 32 hex digits", [](LaunchSpec& s) { s.resume_id = "0b7e1c5a3f2d4e8a9c6b1a2b3c4d5e6f"; },
       LaunchError::InvalidSessionId},
      {"36 characters that are no UUID", [](LaunchSpec& s) { s.resume_id = "0b7e1c5a-3f2d-4e8a-9c6b-1a2b3c4d5e6g"; },
       LaunchError::InvalidSessionId},
      {"hyphens misplaced", [](LaunchSpec& s) { s.resume_id = "0b7e1c5a3-f2d-4e8a-9c6b-1a2b3c4d5e6f"; },
       LaunchError::InvalidSessionId},
      {"braced UUID", [](LaunchSpec& s) { s.resume_id = "{0b7e1c5a-3f2d-4e8a-9c6b-1a2b3c4d5e6f}"; },
       LaunchError::InvalidSessionId},
      {"resume id beats instructions path",
       [&](LaunchSpec& s) {
         // An empty but present resume id is still checked and fails, so the instructions path is
         // never reached.
         s.resume_id = "";
         s.instructions_file = bad_utf8;
       },
       LaunchError::InvalidSessionId},
      {"instructions path not UTF-8", [&](LaunchSpec& s) { s.instructions_file = bad_utf8; },
       LaunchError::InvalidPath},
  };
  for (const auto& c : cases) {
    auto spec = base_spec();
    c.edit(spec);
    auto args = claude::build(spec);
    ASSERT_FALSE(args) << c.name;
    EXPECT_EQ(args.error(), c.expected) << c.name;
  }
}

// Each error maps to one fixed text, including MissingPrompt, which only the Codex builder
// returns.
TEST(LaunchError, FixedTexts) {
  EXPECT_EQ(korvel::launch::to_string(LaunchError::InvalidModel), "invalid model name");
  EXPECT_EQ(korvel::launch::to_string(LaunchError::InvalidSessionId), "invalid session id");
  EXPECT_EQ(korvel::launch::to_string(LaunchError::MissingPrompt), "missing prompt");
  EXPECT_EQ(korvel::launch::to_string(LaunchError::InvalidPath), "invalid path");
}

}  // namespace
