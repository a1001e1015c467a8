#include "relay/shim_call.hpp"

#include "common/json_scan.hpp"

namespace korvel::relay {

namespace {

using json::scan::Reader;

bool read_string(Reader& r, std::string& out) {
  auto s = r.string();
  if (!s) return false;
  out.assign(*s);
  return true;
}

bool read_arguments(Reader& r, ShimCall& call) { return r.canonical(call.arguments); }

// [call_id, name, arguments], the bracket already read.
bool read_array(Reader& r, ShimCall& call) {
  bool closed = false;
  return read_string(r, call.call_id) && r.next(']', closed) && !closed && read_string(r, call.name) &&
         r.next(']', closed) && !closed && read_arguments(r, call) && r.next(']', closed) && closed;
}

// The three members in any order, each once, the brace already read. Duplicates deeper down belong
// to the arguments, whose objects keep the last of a repeated key.
bool read_object(Reader& r, ShimCall& call) {
  bool have_id = false, have_name = false, have_arguments = false;
  for (bool closed = false; !closed;) {
    auto key = r.string();
    if (!key) return false;
    bool ok = false;
    if (*key == "call_id" && !have_id) {
      ok = have_id = r.consume(':') && read_string(r, call.call_id);
    } else if (*key == "name" && !have_name) {
      ok = have_name = r.consume(':') && read_string(r, call.name);
    } else if (*key == "arguments" && !have_arguments) {
      ok = have_arguments = r.consume(':') && read_arguments(r, call);
    }
    if (!ok || !r.next('}', closed)) return false;
  }
  return have_id && have_name && have_arguments;
}

}  // namespace

std::optional<ShimCall> ShimCall::read(std::string_view body) {
  Reader r(body);
  ShimCall call;
  const bool shaped = r.enter('{') ? read_object(r, call) : r.enter('[') && read_array(r, call);
  if (!shaped || !r.finish()) return std::nullopt;
  return call;
}

}  // namespace korvel::relay
