// The page command argument layer: a call's arguments (any JSON object the page could send) read by
// key into typed values. No crash; every read either yields a value of the asked type or a refusal
// worded "invalid args `key` for command `cmd`: reason"; a UUID read back from its text is the same.
#include <string>

#include "fuzz_check.hpp"
#include "shell/ipc.hpp"

namespace {

using korvel::fuzz::require;
namespace bj = boost::json;

bool worded(const korvel::shell::Refused& r, const std::string& key, const std::string& command) {
  const std::string head = "invalid args `" + key + "` for command `" + command + "`: ";
  return r.text.size() > head.size() && r.text.compare(0, head.size(), head) == 0;
}

void read_key(const korvel::shell::Call& call, const std::string& key) {
  korvel::shell::Args a(call);
  const bj::value* v = call.bytes_payload ? nullptr : call.args.if_contains(key);
  auto refused_ok = [&](const korvel::shell::Refused& r) { require(worded(r, key, call.command), "refusal wording"); };

  if (auto s = a.string(key)) require(v && v->is_string() && *s == v->get_string(), "string read");
  else refused_ok(s.error());

  if (auto u = a.uuid(key)) {
    require(v && v->is_string(), "uuid from a non-string");
    const std::string text = korvel::shell::uuid_text(*u);
    require(korvel::shell::parse_uuid(text) == *u, "uuid text does not read back");
    require(text.size() == 36, "uuid text length");
  } else {
    refused_ok(u.error());
  }

  if (auto b = a.boolean(key)) require(v && v->is_bool() && *b == v->get_bool(), "boolean read");
  else refused_ok(b.error());

  if (auto b = a.optional_boolean(key)) {
    if (*b) require(v && v->is_bool() && **b == v->get_bool(), "optional boolean read");
    else require(!call.bytes_payload && (!v || v->is_null()), "optional boolean absent");
  } else {
    refused_ok(b.error());
  }

  if (auto n = a.optional_u64(key)) {
    if (*n) require(v && v->is_number() && !v->is_double(), "u64 from a non-integer");
    else require(!call.bytes_payload && (!v || v->is_null()), "u64 absent");
  } else {
    refused_ok(n.error());
  }

  if (auto j = a.value(key)) require(v && *j == *v, "value read");
  else refused_ok(j.error());

  if (auto o = a.object(key, "struct SessionOpen")) require(v && v->is_object() && *o == v->get_object(), "object read");
  else refused_ok(o.error());

  if (v) korvel::fuzz::check_json_text(korvel::json::to_text(*v));
  (void)korvel::shell::describe_unexpected(v ? *v : bj::value());
}

}  // namespace

// The input is the call's JSON arguments; its first line, when it is not the whole input, names the
// command. Every key present is read with every reader, and so are two absent ones.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  korvel::shell::Call call;
  call.command = "cli_send";
  if (auto nl = all.find('\n'); nl != std::string_view::npos && nl < 64) {
    call.command = std::string(all.substr(0, nl));
    all.remove_prefix(nl + 1);
  }
  auto v = korvel::json::read(all);
  if (!v || !v->is_object()) {
    // Not an argument object: the page passed raw bytes, and every read is refused.
    call.bytes_payload = true;
    read_key(call, "sessionId");
    return 0;
  }
  call.args = std::move(v->get_object());
  for (const auto& m : call.args) read_key(call, std::string(m.key()));
  read_key(call, "");
  read_key(call, "absentKey");
  // The text of a UUID argument, however written, reads to the value it names.
  for (const auto& m : call.args) {
    if (!m.value().is_string()) continue;
    if (auto u = korvel::shell::parse_uuid(m.value().get_string()))
      require(korvel::shell::parse_uuid(korvel::shell::uuid_text(*u)) == *u, "uuid round trip");
  }
  return 0;
}
