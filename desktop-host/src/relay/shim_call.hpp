// The request body of a tool call as the sidecar sends it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace korvel::relay {

struct ShimCall {
  std::string call_id;
  std::string name;
  boost::json::value arguments;  // any JSON value, passed on as received
  std::size_t arguments_size = 0;  // the length of the arguments' compact text (json::to_text)

  // Exactly one JSON value (white space around it only), at most 127 levels deep, valid UTF-8:
  // an object with "call_id" (string), "name" (string) and "arguments", each once and no other key,
  // or the array [call_id, name, arguments]. Anything else is invalid (nothing). One pass over the
  // body checks it, builds the arguments and measures them.
  static std::optional<ShimCall> read(std::string_view body);
};

}  // namespace korvel::relay
