// Readable test output for bridge events and violations.
#pragma once

#include <ostream>

#include "event/event.hpp"
#include "policy/policy.hpp"

namespace korvel::event {

// Writes an optional string in quotes, or the word none when it is empty. It returns the stream so
// that the PrintTo functions below can keep chaining output after it.
inline std::ostream& opt(std::ostream& os, const std::optional<std::string>& s) {
  return s ? os << '"' << *s << '"' : os << "none";
}
// Each PrintTo sits in the same namespace as the type it prints, so googletest finds it by
// argument-dependent lookup when showing a failed expectation.
inline void PrintTo(const Session& e, std::ostream* os) { *os << "Session(" << e.id << ")"; }
// Each tool and server is followed by a comma, so the list keeps a trailing comma before the
// closing bracket, e.g. tools=[Read,Bash,].
inline void PrintTo(const Init& e, std::ostream* os) {
  *os << "Init(model=";
  opt(*os, e.model) << " tools=[";
  for (const auto& t : e.tools) *os << t << ",";
  *os << "] servers=[";
  for (const auto& s : e.mcp_servers) *os << s.name << ":" << s.status << ",";
  *os << "] auth=";
  opt(*os, e.auth_source) << ")";
}
inline void PrintTo(const Text& e, std::ostream* os) {
  *os << "Text(" << (e.kind == TextKind::Delta ? "Delta" : "Final") << ", \"" << e.text << "\")";
}
inline void PrintTo(const Thinking& e, std::ostream* os) { *os << "Thinking(\"" << e.text << "\")"; }
inline void PrintTo(const ToolUse& e, std::ostream* os) {
  *os << "ToolUse(id=" << e.id << " server=";
  opt(*os, e.server) << " name=" << e.name << " input=" << e.input << ")";
}
inline void PrintTo(const ToolResult& e, std::ostream* os) {
  *os << "ToolResult(id=" << e.id << " output=\"" << e.output << "\" is_error=" << e.is_error << ")";
}
// Prints the five counters without labels, in the order input, cache_read, cache_creation, output,
// reasoning.
inline void PrintTo(const Usage& e, std::ostream* os) {
  *os << "Usage(" << e.input << "," << e.cache_read << "," << e.cache_creation << "," << e.output << ","
      << e.reasoning << ")";
}
inline void PrintTo(const PermissionRequest& e, std::ostream* os) {
  *os << "PermissionRequest(" << e.request_id << "," << e.tool << "," << e.input << ")";
}
inline void PrintTo(const TurnDone& e, std::ostream* os) {
  *os << "TurnDone(";
  opt(*os, e.error) << ")";
}
inline void PrintTo(const Other& e, std::ostream* os) { *os << "Other(\"" << e.text << "\")"; }

}  // namespace korvel::event

namespace korvel::policy {
// Borrows opt from the event namespace for the optional detail.
inline void PrintTo(const Violation& v, std::ostream* os) {
  *os << "Violation(" << kind_name(v.kind) << ", ";
  event::opt(*os, v.detail) << ")";
}
}  // namespace korvel::policy
