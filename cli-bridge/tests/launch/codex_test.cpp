// The Codex command line and the TOML quoting of its overrides.
#include "launch/codex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using korvel::launch::LaunchError;
using korvel::launch::LaunchSpec;
namespace codex = korvel::launch::codex;

namespace {

using Args = std::vector<std::string>;

// The resume id must be in hyphenated 8-4-4-4-12 form. The error cases reject it without hyphens
// and with one character added.
const std::string kUuid = "0b7e1c5a-3f2d-4e8a-9c6b-1a2b3c4d5e6f";
// Shared with expected_args, which places it right after "-C".
const std::string kWorkdir = "/data/cli/codex/work/s-abcdefghijklmnop";

// A prompt is set, because the Codex builder fails with MissingPrompt when it is absent or empty.
LaunchSpec base_spec() {
  LaunchSpec s;
  s.program = "/usr/local/bin/codex";
  s.workdir = kWorkdir;
  s.mcp = {"/app/korvel-mcp", "http://127.0.0.1:40001", "/data/cli/run/abc/secret"};
  s.prompt = "hello";
  return s;
}

// The whole list, written out once by hand, with the optional parts spliced in where they go.
Args expected_args(const Args& model, const Args& resume) {
  // The model pair goes after the working directory. The resume pair goes after all overrides and
  // just before the closing "--" and "-".
  Args a = {"exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules",
            "--sandbox", "read-only", "-C", kWorkdir};
  a.insert(a.end(), model.begin(), model.end());
  // Each "-c" value is a TOML assignment. These paths are plain, so they come out as single-quoted
  // literal strings.
  Args rest = {
      "-c", "mcp_servers.korvel.command='/app/korvel-mcp'",
      "-c", "mcp_servers.korvel.args=[]",
      "-c", "mcp_servers.korvel.env={KORVEL_HOST_URL='http://127.0.0.1:40001',KORVEL_SECRET_FILE='/data/cli/run/abc/secret'}",
      "-c", "mcp_servers.korvel.default_tools_approval_mode='approve'",
      "--disable", "shell_tool",
      "--disable", "unified_exec",
      "--disable", "view_image",
      "--disable", "apps",
      "--disable", "browser_use",
      "--disable", "browser_use_external",
      "--disable", "browser_use_full_cdp_access",
      "--disable", "computer_use",
      "--disable", "multi_agent",
      "--disable", "plugins",
      "--disable", "hooks",
      "--disable", "image_generation",
      "--disable", "skill_search",
      "--disable", "skill_mcp_dependency_install",
      "--disable", "tool_suggest",
      "--disable", "sleep_tool",
      "--disable", "worktrees",
      "-c", "web_search='disabled'",
      "-c", "project_doc_max_bytes=0"};
  a.insert(a.end(), rest.begin(), rest.end());
  a.insert(a.end(), resume.begin(), resume.end());
  // The list always ends with "--" then "-", so the prompt is never an argument.
  a.push_back("--");
  a.push_back("-");
  return a;
}

struct BuildCase {
  const char* name;
  std::function<void(LaunchSpec&)> edit;
  Args expected;
  // Without a model or resume id: 9 leading arguments, 46 overrides and disables, and the two
  // closing ones, 57 in all. Each optional pair adds 2.
  std::size_t count;
};

TEST(CodexBuild, ArgumentListsWhole) {
  const BuildCase cases[] = {
      {"neither model nor resume id", [](LaunchSpec&) {}, expected_args({}, {}), 57},
      {"model", [](LaunchSpec& s) { s.model = "gpt-5.1-codex"; }, expected_args({"--model", "gpt-5.1-codex"}, {}), 59},
      {"resume id", [](LaunchSpec& s) { s.resume_id = kUuid; }, expected_args({}, {"resume", kUuid}), 59},
      {"both", [](LaunchSpec& s) { s.model = "o3", s.resume_id = kUuid; },
       expected_args({"--model", "o3"}, {"resume", kUuid}), 61},
      {"Claude-only files are ignored",
       [](LaunchSpec& s) {
         s.instructions_file = "/x/instructions.md";
         s.mcp_config_file = "/x/mcp.json";
       },
       expected_args({}, {}), 57},
  };
  for (const auto& c : cases) {
    auto spec = base_spec();
    c.edit(spec);
    auto args = codex::build(spec);
    ASSERT_TRUE(args) << c.name;
    EXPECT_EQ(*args, c.expected) << c.name;
    EXPECT_EQ(args->size(), c.count) << c.name;
  }
}

TEST(CodexBuild, PromptIsNotOnTheCommandLine) {
  auto spec = base_spec();
  spec.prompt = "a very particular prompt";
  auto args = codex::build(spec);
  ASSERT_TRUE(args);
  // Every argument is searched, so the prompt text may appear nowhere, not even inside an
  // override.
  for (const auto& a : *args) EXPECT_EQ(a.find("particular"), std::string::npos);
}

TEST(CodexBuild, PathsNeedingEscapesBecomeBasicStrings) {
  auto spec = base_spec();
  spec.mcp.command = "/app/it's/korvel-mcp";
  spec.mcp.secret_file = "/run/a\tb/secret";
  auto args = codex::build(spec);
  ASSERT_TRUE(args);
  // Index 10 holds the command override when no model is given (9 leading arguments, then "-c").
  // The apostrophe forces a double-quoted basic string.
  EXPECT_EQ((*args)[10], "mcp_servers.korvel.command=\"/app/it's/korvel-mcp\"");
  // Each value is quoted on its own: the URL stays literal, while the tab in the secret path
  // forces a basic string with \t.
  EXPECT_EQ((*args)[14],
            "mcp_servers.korvel.env={KORVEL_HOST_URL='http://127.0.0.1:40001',KORVEL_SECRET_FILE=\"/run/a\\tb/secret\"}");
}

struct ErrorCase {
  const char* name;
  std::function<void(LaunchSpec&)> edit;
  LaunchError expected;
};

TEST(CodexBuild, FirstFailingCheckDecides) {
  // The Codex order is prompt, then model, then resume id, then the paths.
  const std::string bad_utf8 = "/x/\xed\xa0\x80";  // an encoded surrogate
  const ErrorCase cases[] = {
      {"no prompt", [](LaunchSpec& s) { s.prompt.reset(); }, LaunchError::MissingPrompt},
      {"empty prompt beats invalid model",
       [](LaunchSpec& s) {
         // An empty prompt counts as missing, just as an absent one does.
         s.prompt = "";
         s.model = "--yolo";
       },
       LaunchError::MissingPrompt},
      {"invalid model beats invalid resume id",
       [](LaunchSpec& s) {
         s.model = "--full-auto";
         s.resume_id = "x";
       },
       LaunchError::InvalidModel},
      {"resume id without hyphens", [](LaunchSpec& s) { s.resume_id = "0b7e1c5a3f2d4e8a9c6b1a2b3c4d5e6f"; },
       LaunchError::InvalidSessionId},
      {"resume id beats bad path",
       [&](LaunchSpec& s) {
         // Appending one digit gives 37 characters, which is rejected before the bad working
         // directory is looked at.
         s.resume_id = kUuid + "0";
         s.workdir = bad_utf8;
       },
       LaunchError::InvalidSessionId},
      {"working directory not UTF-8", [&](LaunchSpec& s) { s.workdir = bad_utf8; }, LaunchError::InvalidPath},
      {"sidecar path not UTF-8", [&](LaunchSpec& s) { s.mcp.command = bad_utf8; }, LaunchError::InvalidPath},
      {"secret path not UTF-8", [&](LaunchSpec& s) { s.mcp.secret_file = bad_utf8; }, LaunchError::InvalidPath},
  };
  for (const auto& c : cases) {
    auto spec = base_spec();
    c.edit(spec);
    auto args = codex::build(spec);
    ASSERT_FALSE(args) << c.name;
    EXPECT_EQ(args.error(), c.expected) << c.name;
  }
}

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(TomlQuote, LiteralWhenPossibleElseEscapedBasic) {
  const QuoteCase cases[] = {
      {"", "''"},
      {"/plain/path", "'/plain/path'"},
      {"back\\slash \"quoted\"", "'back\\slash \"quoted\"'"},  // literal strings keep both as they are
      {"caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},
      {"it's", "\"it's\""},
      {"a\tb", "\"a\\tb\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"it's \"q\" \\", "\"it's \\\"q\\\" \\\\\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1b\x1f", "\"\\u0001\\u001B\\u001F\""},
      {"del\x7f", "\"del\\u007F\""},
      {"c1 \xc2\x80 \xc2\x85 \xc2\x9f", "\"c1 \\u0080 \\u0085 \\u009F\""},
      {"just above \xc2\xa0", "'just above \xc2\xa0'"},  // U+00A0 needs no escape
      {"\xc2\x9f'", "\"\\u009F'\""},
  };
  // Streaming c.in names the failing input in the message.
  for (const auto& c : cases) EXPECT_EQ(codex::toml_quote(c.in), c.out) << c.in;
}

}  // namespace
