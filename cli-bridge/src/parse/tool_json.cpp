/*
 * Turns pieces of a parsed JSON line into text: one member as compact JSON, with "{}" when it is
 * absent, and a content array's text parts joined by line feeds.
 */
#include "parse/tool_json.hpp"

#include "common/json.hpp"

namespace korvel::parse {

namespace bj = boost::json;

std::string member_text_or_empty_object(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return "{}";
  return json::to_text(it->value());
}

std::string joined_text_parts(const bj::array& parts) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    const auto* po = part.if_object();
    if (!po || json::string_member(*po, "type") != "text") continue;
    auto text = json::string_member(*po, "text");
    if (!text) continue;
    // The separator goes only between kept parts, so skipped elements add none.
    if (!first) out.push_back('\n');
    first = false;
    out.append(*text);
  }
  return out;
}

}  // namespace korvel::parse
