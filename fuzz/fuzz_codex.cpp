// One Codex turn (the input's lines) through a fresh parser and the policy: no crash, every tool
// input it writes is canonical JSON, and each call identifier gets at most one ToolUse.
#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "parse/codex.hpp"
#include "policy/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvel::parse::codex::CodexParser parser;
  const korvel::policy::Policy policy(true);
  std::set<std::string> used;
  korvel::fuzz::for_each_line(data, size, [&](std::string_view line) {
    auto events = parser.feed_line(line);
    korvel::fuzz::check_events(events);
    for (const auto& ev : events) {
      (void)policy.observe(ev);
      if (const auto* use = std::get_if<korvel::event::ToolUse>(&ev))
        korvel::fuzz::require(used.insert(use->id).second, "two ToolUse events for one call");
    }
  });
  return 0;
}
