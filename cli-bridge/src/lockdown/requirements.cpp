// The per-provider requirements of the static gate and its two judging steps.
#include <algorithm>
#include <array>

#include "common/utf8.hpp"
#include "lockdown/lockdown.hpp"

namespace korvel::lockdown {

namespace {

// Claude's help comes from one "--help" run. Each mention is found as a plain substring anywhere
// in that text, so "--mcp-config" is also satisfied by the text of "--strict-mcp-config".
constexpr std::array<std::string_view, 1> kClaudeHelpArgs{"--help"};
constexpr std::array<std::string_view, 10> kClaudeMentions{
    "--include-partial-messages",
    "--restricted",          "--tools",
    "--strict-mcp-config",   "--mcp-config",
    "--permission-mode",     "--permission-prompts",
    "--disable-slash-commands", "--append-system-prompt[-file]",  // matched literally, brackets included
    "--allowedTools",
};

// Codex is asked for the help of its exec subcommand ("exec --help"), and the mentions below are
// searched in that text.
constexpr std::array<std::string_view, 2> kCodexHelpArgs{"exec", "--help"};
constexpr std::array<std::string_view, 7> kCodexMentions{
    "--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules", "--sandbox", "--disable", "--config",
};
// The same names, in the same order, that the Codex command line switches off.
constexpr std::array<std::string_view, 17> kCodexFeatures{
    "shell_tool",   "unified_exec",      "view_image",     "apps",
    "browser_use",  "browser_use_external", "browser_use_full_cdp_access", "computer_use",
    "multi_agent",  "plugins",           "hooks",          "image_generation",
    "skill_search", "skill_mcp_dependency_install", "tool_suggest", "sleep_tool",
    "worktrees",
};

// Claude has an empty feature list, so feature_violations always returns nothing for it.
const LockdownRequirements kClaude{kClaudeHelpArgs, kClaudeMentions, {}};
const LockdownRequirements kCodex{kCodexHelpArgs, kCodexMentions, kCodexFeatures};

// Length of the UTF-8 sequence at s[i] when it is Unicode white space, else 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // The lead byte sets the sequence length: 0xF0 and up gives 4, 0xE0 gives 3, 0xC0 gives 2, and a
  // lone continuation byte (n == 1) is never white space. The mask 0x7F >> n keeps the lead byte's
  // payload bits. For "\xC2\xA0": n = 2, c = 0xC2 & 0x1F = 0x02, then (0x02 << 6) | (0xA0 & 0x3F)
  // = 0xA0, which is passed to utf8::is_white_space. A sequence cut off by the end of s counts as
  // non-space.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return utf8::is_white_space(b) ? 1 : 0;
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return 0;
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return utf8::is_white_space(c) ? n : 0;
}

// Skips leading white space one whole sequence at a time, then takes bytes up to the next white
// space. Stepping one byte inside a word is enough, because continuation bytes always give 0.
std::string_view first_word(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t w = white_space_at(line, i);
    if (w == 0) break;
    i += w;
  }
  std::size_t start = i;
  while (i < line.size() && white_space_at(line, i) == 0) ++i;
  return line.substr(start, i - start);
}

}  // namespace

// Any provider other than Codex gets Claude's requirements.
const LockdownRequirements& requirements(provider::Provider provider) {
  return provider == provider::Provider::Codex ? kCodex : kClaude;
}

// Each line's first word is taken, and blank or all-space lines add nothing. For "shell_tool
// stable\r\n\n apps x", the result is ["shell_tool", "apps"]. The views point into `text`, so the
// result must not outlive it.
std::vector<std::string_view> feature_names(std::string_view text) {
  std::vector<std::string_view> names;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // Only a "\r" that comes before a found "\n" is removed. A last line without "\n" keeps its
    // "\r", and first_word then gets to judge it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto word = first_word(line); !word.empty()) names.push_back(word);
  }
  return names;
}

// An empty help text reports every mention. Violations keep the order of req.help_mentions.
std::vector<std::string> help_violations(const LockdownRequirements& req, std::string_view help_text) {
  std::vector<std::string> out;
  for (auto mention : req.help_mentions)
    if (help_text.find(mention) == std::string_view::npos) out.emplace_back(mention);
  return out;
}

// A name must equal a line's whole first word, so "apps" is not matched by "apps_v2". The
// "feature:" prefix keeps these violations apart from missing help mentions.
std::vector<std::string> feature_violations(const LockdownRequirements& req, std::string_view feature_text) {
  auto known = feature_names(feature_text);
  std::vector<std::string> out;
  for (auto name : req.feature_names)
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back("feature:" + std::string(name));
  return out;
}

}  // namespace korvel::lockdown
