// The page command channel: one call from the page (name, named JSON arguments, reply handle) and the
// argument layer that reads arguments by key and words the refusals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <boost/system/result.hpp>
#include <boost/uuid/uuid.hpp>

namespace korvel::shell {

// The outcome of one call, as JSON text: written by the caller (fixed-order records stay as written).
struct Outcome {
  bool ok = true;
  std::string json = "null";
  static Outcome success(std::string json_text) { return {true, std::move(json_text)}; }
  static Outcome failure(std::string json_text) { return {false, std::move(json_text)}; }
  static Outcome failure_text(std::string_view plain);  // the failure value is a JSON string
};

// Takes exactly one outcome; the first send wins and later ones are dropped. Any thread may send:
// the sink carries the outcome to the page on the window's thread.
class Reply {
  struct State;
  std::shared_ptr<State> state_;

 public:
  explicit Reply(std::function<void(Outcome)> sink);
  Reply() = default;
  void send(Outcome o) const;
  bool sent() const;
};

struct Call {
  std::string command;
  boost::json::object args;
  bool bytes_payload = false;  // the page passed raw bytes instead of an argument object
  std::string window;          // label of the calling window
  Reply reply;
};

// "invalid args `key` for command `cmd`: reason"
std::string refusal(std::string_view key, std::string_view command, std::string_view reason);

// A refused argument: the full refusal text that the page receives.
struct Refused {
  std::string text;
};
// Lets result<T, Refused>::value() throw (tests only; program code checks the result).
[[noreturn]] void throw_exception_from_error(const Refused& r, const boost::source_location& loc);

// Reads a call's arguments by key; every failure is a refusal.
class Args {
  const Call& call_;
  boost::system::result<const boost::json::value*, Refused> present(std::string_view key) const;
  Refused mismatch(std::string_view key, const boost::json::value& v, std::string_view expected) const;

 public:
  explicit Args(const Call& call) : call_(call) {}
  template <class T>
  using R = boost::system::result<T, Refused>;

  R<std::string> string(std::string_view key) const;
  R<boost::uuids::uuid> uuid(std::string_view key) const;
  R<bool> boolean(std::string_view key) const;
  R<std::optional<bool>> optional_boolean(std::string_view key) const;    // missing or null: absent
  R<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  R<boost::json::value> value(std::string_view key) const;                // any JSON value, null too
  // A record argument: must be a JSON object; its fields are read by the record's own parser.
  R<boost::json::object> object(std::string_view key, std::string_view expected_name) const;
  // The refusal for a reason that the caller found itself (a record's missing field, say).
  Refused refuse(std::string_view key, std::string_view reason) const { return {refusal(key, call_.command, reason)}; }
};

// The serde-like description of a JSON value in a type mismatch: "string \"x\"", "integer `5`", "map".
std::string describe_unexpected(const boost::json::value& v);
// UUID text: hyphenated (8-4-4-4-12) or 32 hex digits, either case.
std::optional<boost::uuids::uuid> parse_uuid(std::string_view text);
std::string uuid_text(const boost::uuids::uuid& u);  // lower-case hyphenated

}  // namespace korvel::shell
