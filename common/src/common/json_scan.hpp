// Scans of a JSON text that follow its structure: a Boost.JSON basic_parser handler base, the key
// checks built on it (Boost.JSON keeps the last of a repeated key, so a rule that refuses repeats
// must look at the text), and a one-pass reader for callers that walk the outer structure themselves.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::json::scan {

// What starts (objects, arrays) or is read whole (every other value).
enum class Kind { object, array, string, number, true_, false_, null };

// A handler base for bj::basic_parser. A derived handler hides the hooks it needs:
//   bool value(Kind, error_code&)            each value, containers before their contents;
//   bool key(std::string_view, error_code&)  each object key, whole, at the depth of its members.
// depth() counts the objects and arrays open around the event: the outermost value is at depth 0
// and the outermost object's keys at depth 1. A hook stops the scan by setting the error and
// returning false.
template <class Derived>
class Scanner {
  std::size_t depth_ = 0;
  std::string key_;  // a key that arrives in parts

 public:
  using error_code = boost::system::error_code;
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  std::size_t depth() const { return depth_; }

  bool value(Kind, error_code&) { return true; }
  bool key(std::string_view, error_code&) { return true; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return open(Kind::object, ec); }
  bool on_object_end(std::size_t, error_code&) { return --depth_, true; }
  bool on_array_begin(error_code& ec) { return open(Kind::array, ec); }
  bool on_array_end(std::size_t, error_code&) { return --depth_, true; }
  bool on_key_part(std::string_view s, std::size_t, error_code&) { return key_.append(s), true; }
  bool on_key(std::string_view s, std::size_t, error_code& ec) {
    if (key_.empty()) return self().key(s, ec);
    key_.append(s);
    bool go_on = self().key(key_, ec);
    key_.clear();
    return go_on;
  }
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code& ec) { return self().value(Kind::string, ec); }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code& ec) { return self().value(Kind::number, ec); }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) { return self().value(Kind::number, ec); }
  bool on_double(double, std::string_view, error_code& ec) { return self().value(Kind::number, ec); }
  bool on_bool(bool b, error_code& ec) { return self().value(b ? Kind::true_ : Kind::false_, ec); }
  bool on_null(error_code& ec) { return self().value(Kind::null, ec); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  bool open(Kind kind, error_code& ec) {
    if (!self().value(kind, ec)) return false;
    ++depth_;
    return true;
  }
};

// True for the four white-space characters of JSON only.
bool only_json_space(std::string_view text);

template <class Handler>
struct Scanned {
  Handler handler;
  bool whole;  // exactly one JSON value, white space around it allowed, and no hook stopped the scan
};

// Runs `handler` over `text`, nesting at most `max_depth` objects and arrays.
template <class Handler>
Scanned<Handler> run(std::string_view text, Handler handler = {}, std::size_t max_depth = 127) {
  boost::json::parse_options po;
  po.max_depth = max_depth;
  boost::json::basic_parser<Handler> p(po, std::move(handler));
  boost::system::error_code ec;
  std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  bool whole = !ec && p.done() && only_json_space(text.substr(used));
  return {std::move(p.handler()), whole};
}

// True when some object of the text, nested at most `max_depth` deep, names a key twice. The text
// must be valid JSON.
bool has_duplicate_keys(std::string_view text, std::size_t max_depth = 127);

// True when the outermost object names one of `keys` twice (any key when none is given); the
// objects inside it are not looked at. The text must be valid JSON.
bool outer_object_repeats(std::string_view text, std::initializer_list<std::string_view> keys = {});

// A value as read, and the length of the compact text that json::append_value writes for it.
struct Measured {
  boost::json::value value;
  std::size_t text_size = 0;
};

// Reads one JSON text in a single pass, front to back, for a caller that walks its outer structure
// itself and takes the values inside whole. It accepts exactly what json::read accepts (strict
// syntax, valid UTF-8, at most max_depth nested arrays and objects counted from the text's own
// outermost one, finite numbers), builds the same values, and measures each value's compact text on
// the way, so that a caller needs neither a second scan nor a written copy. Strings are scanned 16
// bytes at a time, escapes included. Every step skips the white space before it; after a false
// return the reader is spent.
class Reader {
  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;  // arrays and objects open around the cursor
  std::size_t max_depth_;
  std::size_t object_members_ = 0;  // members pushed into the objects of the value being read
  bool build_ = true;               // false while reading a value that is dropped
  // Room for a string with escapes, decoded: sized once, left uninitialised (it is written before
  // it is read).
  std::unique_ptr<char[]> unescaped_;
  std::size_t unescaped_size_ = 0;
  boost::json::value_stack stack_;
  std::unique_ptr<boost::json::parser> numbers_;  // reads the numbers that are not plain integers
  const char* begin_;  // the text's first byte: keys are found in it by offset
  // While canonical() writes: the members of the objects open around the cursor, innermost last,
  // the keys that had escapes, decoded, and room to put an object's members in order.
  struct Member {
    std::size_t key_at;  // in the text, or in escaped_keys_ when escaped
    std::size_t key_size;
    bool escaped;
    std::size_t begin, end;  // the member's written text, "key":value
  };
  std::vector<Member> members_;
  std::string escaped_keys_;
  std::string reordered_;

 public:
  explicit Reader(std::string_view text = {}, std::size_t max_depth = 127);
  ~Reader();
  // Starts over on `text`, keeping the memory the reader has grown.
  void reset(std::string_view text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens an array or object at the cursor, `open` being '[' or '{'; false for anything else or
  // when it would nest deeper than max_depth.
  bool enter(char open);
  // After an element or member: true with `closed` false on a comma, true with `closed` true on
  // `close` (']' or '}', which leaves the container); false on anything else.
  bool next(char close, bool& closed);
  // Consumes one byte `c`.
  bool consume(char c);
  // True when the next byte is `c`; nothing is consumed.
  bool at(char c);
  // A string, unescaped; the view lasts until the next call.
  std::optional<std::string_view> string();
  // Any value, whole.
  std::optional<Measured> value();
  // An object, unmeasured, its memory taken from `sp`, with only the members whose keys are in
  // `kept`: the others are read and must be valid, but nothing of them is built.
  std::optional<boost::json::value> object_in(boost::json::storage_ptr sp, std::span<const std::string_view> kept);
  // Any value, appended to `out` as the text that json::append_value writes for what value() would
  // build (members in ascending order of their keys, the last of a repeated key kept), without
  // building it: a string whose escapes are the writer's own is copied as it is. Fails exactly
  // where value() fails, leaving `out` as it was.
  bool canonical(std::string& out);
  // True when nothing but white space is left.
  bool finish();

 private:
  void skip_space();
  bool closes_at_once(char close);  // an empty container: true, and left
  template <bool Decode>
  bool scan_string(std::string_view& text, std::size_t& size, bool& as_written);
  bool read_string(std::string_view& text, std::size_t& size);  // decoded and measured
  bool skim_string(bool& as_written);                           // checked only
  bool read_value(std::size_t& size);
  bool read_container(bool object, std::size_t& size, const std::span<const std::string_view>* kept = nullptr);
  bool read_number(std::size_t& size, std::string* written = nullptr);
  bool read_literal(std::string_view word);
  bool write_value(std::string& out);
  bool write_container(bool object, std::string& out);
  std::string_view key_of(const Member& m) const;
  void put_in_order(std::string& out, std::size_t first, std::size_t from);
};

}  // namespace korvel::json::scan
