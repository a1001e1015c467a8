// The request body of a tool call as the sidecar sends it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::relay {

struct ShimCall {
  std::string call_id;
  std::string name;
  std::string arguments;  // any JSON value, as the compact text json::append_value writes for it

  // Exactly one JSON value (white space around it only), at most 127 levels deep, valid UTF-8:
  // an object with "call_id" (string), "name" (string) and "arguments", each once and no other key,
  // or the array [call_id, name, arguments]. Anything else is invalid (nothing). One pass over the
  // body checks it and writes the arguments' compact text; they are never built.
  static std::optional<ShimCall> read(std::string_view body);
};

}  // namespace korvel::relay
