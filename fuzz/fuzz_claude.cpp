// Claude Code output lines through the parser and the policy: no crash, the same line always
// gives the same events, and every tool input it writes is canonical JSON.
#include "fuzz_check.hpp"
#include "parse/claude.hpp"
#include "policy/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static korvel::parse::claude::ClaudeParser parser;  // reused, as in a session
  const korvel::policy::Policy policy(false);
  korvel::fuzz::for_each_line(data, size, [&](std::string_view line) {
    auto events = parser.feed_line(line);
    korvel::fuzz::check_events(events);
    for (const auto& ev : events) (void)policy.observe(ev);
    korvel::parse::claude::ClaudeParser fresh;
    korvel::fuzz::require(fresh.feed_line(line) == events, "events depend on earlier lines");
  });
  return 0;
}
