#include "relay/shim_call.hpp"

#include <set>

#include <boost/json/basic_parser_impl.hpp>

#include "common/json.hpp"

namespace korvel::relay {

namespace bj = boost::json;

namespace {

// A basic_parser handler that records whether the outermost object names a key twice (duplicates
// deeper down belong to the arguments, whose objects keep the last of a repeated key).
struct TopLevelDuplicates {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  std::size_t depth = 0;
  std::set<std::string> keys;
  std::string key;
  bool found = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return ++depth, true; }
  bool on_object_end(std::size_t, bj::error_code&) { return --depth, true; }
  bool on_array_begin(bj::error_code&) { return ++depth, true; }
  bool on_array_end(std::size_t, bj::error_code&) { return --depth, true; }
  bool on_key_part(std::string_view s, std::size_t, bj::error_code&) {
    if (depth == 1) key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, bj::error_code&) {
    if (depth != 1) return true;
    key.append(s);
    if (!keys.insert(key).second) found = true;
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(std::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, bj::error_code&) { return true; }
  bool on_double(double, std::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(std::string_view, bj::error_code&) { return true; }
  bool on_comment(std::string_view, bj::error_code&) { return true; }
};

bool top_level_duplicates(std::string_view text) {
  bj::parse_options po;
  po.max_depth = 127;
  bj::basic_parser<TopLevelDuplicates> p(po);
  bj::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return p.handler().found;
}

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
  if (top_level_duplicates(text)) return std::nullopt;  // {"call_id":..,"call_id":..,"name":..,"arguments":..}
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
