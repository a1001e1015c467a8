/*
 * Implements the page call channel: a reply handle whose copies share one sink, and an argument
 * reader. The reader looks a key up in the call's JSON object and turns every absent, wrong-typed
 * or badly formed value into refusal text naming the key, the command and the reason. Type
 * mismatches describe the value found with describe_unexpected, and UUIDs are read and written by
 * direct hex conversion.
 */
#include "shell/ipc.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "common/json.hpp"

namespace korvel::shell {

Outcome Outcome::failure_text(std::string_view plain) {
  std::string s;
  // Encodes the plain text as a JSON string literal so the outcome's json field stays valid JSON.
  json::append_string(s, plain);
  return {false, std::move(s)};
}

struct Reply::State {
  std::mutex m;
  std::function<void(Outcome)> sink;  // guarded by m; cleared by the first send
};

// State sits behind a shared_ptr so every copy of a Reply, such as the one inside a Call, sees the
// same sink and the same first-send rule.
Reply::Reply(std::function<void(Outcome)> sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::send(Outcome o) const {
  // A default-constructed Reply has no state: send does nothing and sent reports true.
  if (!state_) return;
  std::function<void(Outcome)> sink;
  {
    std::lock_guard lock(state_->m);
    // The sink is taken out under the lock but called after the lock is released. Only one send
    // ever reaches it, and the sink runs without holding m.
    sink = std::move(state_->sink);
    state_->sink = nullptr;
  }
  if (sink) sink(std::move(o));
}

bool Reply::sent() const {
  if (!state_) return true;
  std::lock_guard lock(state_->m);
  return !state_->sink;
}

void throw_exception_from_error(const Refused& r, const boost::source_location&) { throw std::runtime_error(r.text); }

std::string refusal(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

std::string describe_unexpected(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case boost::json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case boost::json::kind::double_: {
      std::string s = "floating point `";
      json::append_double(s, v.get_double());
      return s + "`";
    }
    case boost::json::kind::string: {
      std::string s = "string ";
      json::append_string(s, v.get_string());
      return s;
    }
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  // Reached only for a kind outside the listed cases.
  return "value";
}

std::optional<boost::uuids::uuid> parse_uuid(std::string_view t) {
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Dashes must sit exactly at 8, 13, 18 and 23 and nowhere else; the 32 remaining characters
      // are the hex digits.
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (t[i] == '-')) return std::nullopt;
      if (!dash_place) hex += t[i];
    }
  } else if (t.size() == 32) {
    hex = t;
  } else {
    return std::nullopt;
  }
  boost::uuids::uuid u{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each pair of hex digits, high nibble first, makes one of the 16 bytes; any non-hex character
  // fails the whole parse.
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.data[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::string uuid_text(const boost::uuids::uuid& u) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[u.data[i] >> 4];
    s += digits[u.data[i] & 15];
  }
  return s;
}

boost::system::result<const boost::json::value*, Refused> Args::present(std::string_view key) const {
  // A bytes payload carries no argument object, so every keyed read is refused.
  if (call_.bytes_payload) {
    return Refused{refusal(key, call_.command,
                   "command " + call_.command + " expected a value for key " + std::string(key) +
                       " but the IPC call used a bytes payload")};
  }
  auto it = call_.args.find(key);
  // For example, key "path" missing for command "open" gives "invalid args `path` for command
  // `open`: command open missing required key path".
  if (it == call_.args.end())
    return Refused{refusal(key, call_.command, "command " + call_.command + " missing required key " + std::string(key))};
  return &it->value();
}

Refused Args::mismatch(std::string_view key, const boost::json::value& v, std::string_view expected) const {
  return Refused{refusal(key, call_.command, "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected))};
}

Args::R<std::string> Args::string(std::string_view key) const {
  auto v = present(key);
  if (!v) return v.error();
  if (!(*v)->is_string()) return mismatch(key, **v, "a string");
  return R<std::string>(boost::system::in_place_value, std::string((*v)->get_string()));
}

Args::R<boost::uuids::uuid> Args::uuid(std::string_view key) const {
  auto v = present(key);
  if (!v) return v.error();
  if (!(*v)->is_string()) return mismatch(key, **v, "a formatted UUID string");
  auto u = parse_uuid((*v)->get_string());
  if (!u) return Refused{refusal(key, call_.command, "invalid value: " + describe_unexpected(**v) + ", expected a formatted UUID string")};
  return *u;
}

Args::R<bool> Args::boolean(std::string_view key) const {
  auto v = present(key);
  if (!v) return v.error();
  if (!(*v)->is_bool()) return mismatch(key, **v, "a boolean");
  return (*v)->get_bool();
}

Args::R<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  // Missing and null count as absent only for an argument object. With a bytes payload the call
  // falls through to boolean, which refuses it.
  if (!call_.bytes_payload) {
    auto it = call_.args.find(key);
    if (it == call_.args.end() || it->value().is_null()) return std::optional<bool>();
  }
  auto b = boolean(key);
  if (!b) return b.error();
  return std::optional<bool>(*b);
}

Args::R<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
  if (!call_.bytes_payload) {
    auto it = call_.args.find(key);
    if (it == call_.args.end() || it->value().is_null()) return std::optional<std::uint64_t>();
  }
  auto v = present(key);
  if (!v) return v.error();
  const auto& j = **v;
  if (j.is_uint64()) return std::optional<std::uint64_t>(j.get_uint64());
  if (j.is_int64()) {
    // A non-negative int64 is accepted. A negative one is a value refusal, and any non-integer
    // kind is a type mismatch.
    if (j.get_int64() >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(j.get_int64()));
    return Refused{refusal(key, call_.command, "invalid value: " + describe_unexpected(j) + ", expected u64")};
  }
  return mismatch(key, j, "u64");
}

Args::R<boost::json::value> Args::value(std::string_view key) const {
  auto v = present(key);
  if (!v) return v.error();
  // present only checks that the key exists, so a null value is returned as it is.
  return **v;
}

Args::R<boost::json::object> Args::object(std::string_view key, std::string_view expected_name) const {
  auto v = present(key);
  if (!v) return v.error();
  if (!(*v)->is_object()) return mismatch(key, **v, expected_name);
  // Returns a copy of the object for the record's own parser.
  return (*v)->get_object();
}

}  // namespace korvel::shell
