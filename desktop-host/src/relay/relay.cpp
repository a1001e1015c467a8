#include "relay/relay.hpp"

#include <boost/json/object.hpp>

namespace korvel::relay {

namespace bj = boost::json;

bj::value error_value(std::string_view code) {
  bj::object inner;
  inner["code"] = code;
  bj::object outer;
  outer["error"] = std::move(inner);
  return outer;
}

ToolResult ToolResult::error(std::string_view code) { return ToolResult(error_value(code), false); }

proxy::Reply http_error(unsigned status, std::string_view code) { return proxy::Reply(error_value(code), status); }

proxy::Reply tool_error(std::string_view call_id, std::string_view code) {
  bj::object o;
  o["call_id"] = call_id;
  o["is_error"] = true;
  o["result"] = error_value(code);
  return proxy::Reply(std::move(o), 200);
}

}  // namespace korvel::relay
