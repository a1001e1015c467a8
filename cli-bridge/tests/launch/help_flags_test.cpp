// Every flag the builders emit is one the recorded real CLIs document, so the CLIs accept the lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <sstream>

#include "launch/claude.hpp"
#include "launch/codex.hpp"

namespace launch = korvel::launch;

namespace {

std::string read_sample(const char* relative) {
  std::ifstream in(std::filesystem::path(KORVEL_SAMPLES_DIR) / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The flag as a word of its own: after a line start, blank or comma; before a blank, comma, "=" or
// line end. Claude Code documents its file variants as "--flag[-file]".
bool has_word(const std::string& help, const std::string& w) {
  for (std::size_t at = help.find(w); at != std::string::npos; at = help.find(w, at + 1)) {
    bool starts = at == 0 || std::string_view(" ,\n").find(help[at - 1]) != std::string_view::npos;
    std::size_t end = at + w.size();
    bool ends = end == help.size() || std::string_view(" ,=\n").find(help[end]) != std::string_view::npos;
    if (starts && ends) return true;
  }
  return false;
}

bool documented(const std::string& help, const std::string& flag) {
  if (has_word(help, flag)) return true;
  const std::string file = "-file";
  if (flag.size() > file.size() && flag.ends_with(file)) {
    return help.find(flag.substr(0, flag.size() - file.size()) + "[-file]") != std::string::npos;
  }
  return false;
}

launch::LaunchSpec full_spec() {
  launch::LaunchSpec s;
  s.program = "/bin/cli";
  s.workdir = "/w/s-abcdefghijklmnop";
  s.mcp = {"/app/korvel-mcp", "http://127.0.0.1:1", "/r/secret"};
  s.model = "some-model";
  s.resume_id = "0b7e1c5a-3f2d-4e8a-9c6b-1a2b3c4d5e6f";
  s.instructions_file = "/r/instructions.md";
  s.prompt = "hi";
  return s;
}

// Flags of an argument list: words starting with "-", except the bare "-" and "--".
std::vector<std::string> flags_of(const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  for (const auto& a : args) {
    if (a.size() > 1 && a[0] == '-' && a != "--") flags.push_back(a);
  }
  return flags;
}

void expect_value_after(const std::string& help, const std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  ASSERT_NE(it, args.end()) << flag;
  ASSERT_NE(it + 1, args.end()) << flag;
  EXPECT_NE(help.find("\"" + *(it + 1) + "\""), std::string::npos) << flag << " " << *(it + 1);
}

TEST(HelpFlags, ClaudeCodeDocumentsEveryEmittedFlag) {
  std::string help = read_sample("claude/help.stdout");
  ASSERT_FALSE(help.empty());
  auto args = launch::claude::build(full_spec());
  ASSERT_TRUE(args);
  auto flags = flags_of(*args);
  EXPECT_EQ(flags.size(), 16u);
  for (const auto& f : flags) EXPECT_TRUE(documented(help, f)) << f;
  // The values given to choice flags are among the documented choices.
  for (const char* f : {"--input-format", "--output-format", "--permission-mode", "--permission-prompts"}) {
    expect_value_after(help, *args, f);
  }
}

TEST(HelpFlags, CodexDocumentsEveryEmittedFlag) {
  std::string help = read_sample("codex/exec-help.stdout");
  ASSERT_FALSE(help.empty());
  auto args = launch::codex::build(full_spec());
  ASSERT_TRUE(args);
  auto flags = flags_of(*args);
  EXPECT_EQ(flags.size(), 30u);
  for (const auto& f : flags) EXPECT_TRUE(documented(help, f)) << f;
  EXPECT_NE(help.find("Usage: codex exec [OPTIONS]"), std::string::npos);
  EXPECT_NE(help.find("\n  resume  "), std::string::npos);  // the subcommand the resume id follows
  EXPECT_NE(help.find("possible values: read-only,"), std::string::npos);
  EXPECT_NE(help.find("(or if `-` is used)"), std::string::npos);  // the prompt from standard input
}

TEST(HelpFlags, CheckRefusesUndocumentedFlags) {
  std::string help = read_sample("claude/help.stdout");
  EXPECT_FALSE(documented(help, "--no-such-flag"));
  EXPECT_FALSE(documented(help, "--tool"));  // only a prefix of "--tools"
  EXPECT_FALSE(documented(help, "--system-prompt-files"));
  EXPECT_TRUE(documented(help, "--system-prompt-file"));
}

}  // namespace
