// JSON for the whole program: a strict non-throwing reader on Boost.JSON, the member-reading rules
// shared by the parsers, and our own compact writer (Boost's serialize() is never sent anywhere).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <boost/system/result.hpp>

namespace korvel::json {

namespace bj = boost::json;

// ---- reading ----

enum class ReadError {
  syntax,         // not JSON, or empty
  trailing_text,  // one value followed by more than white space
  too_deep,       // more than max_depth nested arrays and objects
  not_finite,     // a number outside the 64-bit float range
  duplicate_key,  // an object names a key twice (only when asked to check)
};
std::string_view to_string(ReadError e);
// Lets result<T, ReadError>::value() throw (tests only; program code checks the result).
[[noreturn]] void throw_exception_from_error(ReadError e, const boost::source_location& loc);

struct ReadOptions {
  std::size_t max_depth = 127;
  bool refuse_duplicate_keys = false;
};

// Exactly one JSON value with optional surrounding JSON white space.
boost::system::result<bj::value, ReadError> read(std::string_view text, const ReadOptions& options = {},
                                                 bj::storage_ptr sp = {});

// ---- member-reading rules ----

// The member when it exists and is a JSON string; otherwise absent.
std::optional<std::string_view> string_member(const bj::object& o, std::string_view key);
// A count: a JSON number written as a non-negative integer that fits in 64 bits; anything else is 0.
std::uint64_t count_member(const bj::object& o, std::string_view key);
// True only for the JSON literal true.
bool true_member(const bj::object& o, std::string_view key);
const bj::object* object_member(const bj::object& o, std::string_view key);
const bj::array* array_member(const bj::object& o, std::string_view key);

// ---- writing ----

// A JSON string literal: escapes only the quotation mark, the reverse solidus and control characters.
void append_string(std::string& out, std::string_view s);
// Integers as they are; other numbers in shortest round-trip form, ".0" on integral values (1e3 -> 1000.0).
void append_double(std::string& out, double d);
// Compact text of a free-form value, object members in ascending byte order of their keys at every depth.
void append_value(std::string& out, const bj::value& v);
std::string to_text(const bj::value& v);

// A record with fixed fields, written in the order the caller gives them.
class ObjectWriter {
  std::string& out_;
  bool first_ = true;

 public:
  explicit ObjectWriter(std::string& out);
  // Writes the key and its colon; the caller then appends the value to out().
  std::string& key(std::string_view k);
  ObjectWriter& string(std::string_view k, std::string_view v);
  ObjectWriter& optional_string(std::string_view k, const std::optional<std::string>& v);  // null when absent
  ObjectWriter& number(std::string_view k, std::uint64_t v);
  ObjectWriter& signed_number(std::string_view k, std::int64_t v);
  ObjectWriter& boolean(std::string_view k, bool v);
  ObjectWriter& null(std::string_view k);
  ObjectWriter& raw(std::string_view k, std::string_view json_text);  // already JSON text
  ObjectWriter& value(std::string_view k, const bj::value& v);        // free-form, keys sorted
  std::string& out() { return out_; }
  void close();  // writes the closing brace
};

}  // namespace korvel::json
