/*
 * Builds the proxy's refusals, which all share error_value's object. A failed ToolResult carries
 * it, http_error sends it as the whole body, and tool_error nests it under "result".
 */
#include "relay/relay.hpp"

#include <boost/json/object.hpp>

#include "common/json.hpp"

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

proxy::Reply http_error(unsigned status, std::string_view code) {
  return proxy::Reply::text(json::to_text(error_value(code)), status);
}

proxy::Reply tool_error(std::string_view call_id, std::string_view code) {
  std::string reply;
  // A tool refusal is an HTTP success; the failure is signalled only by is_error in the body.
  json::ObjectWriter(reply).string("call_id", call_id).boolean("is_error", true).value("result", error_value(code)).close();
  return proxy::Reply::text(std::move(reply), 200);
}

}  // namespace korvel::relay
