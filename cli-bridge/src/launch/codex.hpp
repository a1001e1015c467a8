// The locked-down Codex command line (one "codex exec" per turn, prompt read from standard input)
// and the TOML quoting of its configuration overrides.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "launch/launch.hpp"

namespace korvel::launch::codex {

// The features switched off on every Codex command line, in command-line order.
inline constexpr std::array<std::string_view, 17> kDisabledFeatures = {
    "shell_tool",     "unified_exec",     "view_image",
    "apps",           "browser_use",      "browser_use_external",
    "browser_use_full_cdp_access",        "computer_use",
    "multi_agent",    "plugins",          "hooks",
    "image_generation", "skill_search",   "skill_mcp_dependency_install",
    "tool_suggest",   "sleep_tool",       "worktrees"};

// The arguments after the program. Checks in order: prompt present and not empty, model, resume id,
// UTF-8 paths (working directory, sidecar, secret file). The prompt itself is not on the line.
boost::system::result<std::vector<std::string>, LaunchError> build(const LaunchSpec& spec);

// A TOML string value: a literal string in apostrophes when nothing needs escaping, otherwise a
// basic string in quotation marks with the control characters escaped.
std::string toml_quote(std::string_view s);

}  // namespace korvel::launch::codex
