// Scenario scripts of the fake CLIs (README.md of cli-bridge/tests/fixtures): their steps, the files
// they name, and the words of a step's argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake {

struct Step {
  std::string op;   // first word of the line
  std::string arg;  // the rest, leading blanks removed
};

// Steps before the first "turn" line run at start-up; each "turn" line opens the block for the next turn.
struct Script {
  std::vector<Step> startup;
  std::vector<std::vector<Step>> turns;
  std::string base_dir;  // relative "sample" paths are read from here

  // Blocks are used in order; the last one repeats. Empty when the script has no turn block.
  const std::vector<Step>* turn(std::size_t index) const;
};

Script parse_script(std::string_view text, std::string base_dir);

// FAKE_<NAME>_SCRIPT holds the script itself; else FAKE_<NAME>_SCENARIO names a file; else the
// fallback. A script with "process" lines holds one section per process: the n-th process started
// under the same FAKE_CLI_LOG plays the n-th section (the last repeats).
Script load_script(std::string_view cli, const char* script_var, const char* scenario_var, std::string_view fallback);

// A path of the script: absolute, or relative to the script's folder.
std::string resolve(const Script& s, const std::string& path);

std::optional<std::string> read_file(const std::string& path);

std::string_view trim_blanks(std::string_view s);

// First word and the rest of an argument text.
std::pair<std::string, std::string> split_word(const std::string& s);

// The number the text starts with, or the fallback.
std::uint64_t to_count(const std::string& s, std::uint64_t fallback);

}  // namespace fake
