/*
 * Picks a scenario script from an inline variable, a scenario file or the fallback text, cuts out
 * the section of this process by its count of earlier starts, and splits that into a start-up
 * block and turn blocks of op and argument steps. Small text helpers for trimming, splitting off a
 * first word, reading counts and resolving paths against the script's folder are used by the
 * steps.
 */
#include "testing/fake/script.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/fake/log.hpp"

namespace fake {
namespace {

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  // A bare name resolves to the current directory; "/x" gives "", which resolve turns back into
  // "/" plus the name.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The section of the index-th process; the whole text when it has no "process" line. Text before
// the first one is unused.
std::string process_section(std::string_view text, std::size_t index) {
  std::vector<std::string> sections;
  std::string current;
  bool seen = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed is still taken, and the loop then ends.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (trim_blanks(line) == "process") {
      if (seen) sections.push_back(std::move(current));
      // Clearing at the first "process" line drops the text before it.
      current.clear();
      seen = true;
      continue;
    }
    current.append(line);
    current += '\n';
  }
  // Without any "process" line every line comes back with a line feed, the last one included.
  if (!seen) return current;
  sections.push_back(std::move(current));
  // The list is never empty here; an index past the end plays the last section, so with three
  // sections index 5 gives the third.
  return sections[std::min(index, sections.size() - 1)];
}

}  // namespace

const std::vector<Step>* Script::turn(std::size_t index) const {
  if (turns.empty()) return nullptr;
  // Same clamping as the process sections: past the last turn block, the last block repeats.
  return &turns[std::min(index, turns.size() - 1)];
}

Script parse_script(std::string_view text, std::string base_dir) {
  Script script;
  script.base_dir = std::move(base_dir);
  // Steps go to start-up until the first "turn" line; block is reset after every emplace_back, so
  // a reallocation of turns never leaves it dangling.
  std::vector<Step>* block = &script.startup;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Trimming comes first, so indented comments and blank lines are skipped too.
    if (line.empty() || line.front() == '#') continue;
    auto sp = line.find_first_of(" \t");
    Step step{std::string(line.substr(0, sp)),
              sp == std::string_view::npos ? std::string() : std::string(trim_blanks(line.substr(sp)))};
    // A "turn" line's argument is dropped.
    if (step.op == "turn") {
      script.turns.emplace_back();
      block = &script.turns.back();
    } else {
      block->push_back(std::move(step));
    }
  }
  return script;
}

Script load_script(std::string_view cli, const char* script_var, const char* scenario_var, std::string_view fallback) {
  // The inline script wins over a scenario file, and its relative paths are read from ".".
  if (const char* inline_text = std::getenv(script_var))
    return parse_script(process_section(inline_text, earlier_starts(cli)), ".");
  if (const char* path = std::getenv(scenario_var)) {
    if (auto text = read_file(path)) return parse_script(process_section(*text, earlier_starts(cli)), dir_of(path));
    std::fprintf(stderr, "fake cli: cannot read scenario %s\n", path);
    // An unreadable scenario file ends the fake with status 97, not with the fallback.
    std::_Exit(97);
  }
  return parse_script(fallback, ".");
}

std::string resolve(const Script& s, const std::string& path) {
  // An empty path gives the base folder followed by "/".
  return !path.empty() && path.front() == '/' ? path : s.base_dir + "/" + path;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::pair<std::string, std::string> split_word(const std::string& s) {
  auto sp = s.find(' ');
  // Only a space splits here, unlike the space or tab of parse_script.
  if (sp == std::string::npos) return {s, {}};
  return {s.substr(0, sp), std::string(trim_blanks(std::string_view(s).substr(sp)))};
}

std::uint64_t to_count(const std::string& s, std::uint64_t fallback) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // Digits up to the first non-digit count, so "250ms" gives 250; text with no leading number
  // gives the fallback.
  return end == s.c_str() ? fallback : v;
}

}  // namespace fake
