// Reading helpers shared by both stream parsers: a member's compact JSON text and the text
// parts of a content array.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace korvel::parse {

// The compact JSON text (keys sorted) of o[key], or "{}" when the member is missing.
std::string member_text_or_empty_object(const boost::json::object& o, std::string_view key);

// The "text" strings of the elements that are objects with "type" "text" and a string "text",
// joined with "\n".
std::string joined_text_parts(const boost::json::array& parts);

}  // namespace korvel::parse
