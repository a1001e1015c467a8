#include "relay/shim_call.hpp"

#include "common/json.hpp"
#include "common/json_scan.hpp"

namespace korvel::relay {

namespace bj = boost::json;

namespace {

std::optional<ShimCall> from_array(bj::array& a) {
  if (a.size() != 3 || !a[0].is_string() || !a[1].is_string()) return std::nullopt;
  ShimCall call;
  call.call_id = a[0].get_string();
  call.name = a[1].get_string();
  call.arguments = std::move(a[2]);
  return call;
}

std::optional<ShimCall> from_object(bj::object& o, std::string_view text) {
  if (o.size() != 3) return std::nullopt;
  auto* id = o.if_contains("call_id");
  auto* name = o.if_contains("name");
  auto* args = o.if_contains("arguments");
  if (!id || !name || !args || !id->is_string() || !name->is_string()) return std::nullopt;
  // {"call_id":..,"call_id":..,"name":..,"arguments":..}; duplicates deeper down belong to the
  // arguments, whose objects keep the last of a repeated key.
  if (json::scan::outer_object_repeats(text)) return std::nullopt;
  ShimCall call;
  call.call_id = id->get_string();
  call.name = name->get_string();
  call.arguments = std::move(*args);
  return call;
}

}  // namespace

std::optional<ShimCall> ShimCall::read(std::string_view body) {
  auto parsed = json::read(body);
  if (!parsed) return std::nullopt;
  if (auto* a = parsed->if_array()) return from_array(*a);
  if (auto* o = parsed->if_object()) return from_object(*o, body);
  return std::nullopt;
}

}  // namespace korvel::relay
