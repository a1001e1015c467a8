// JsonLine: reads one CLI output line as a JSON object into memory reused from line to line,
// so the hot path of a session allocates almost nothing per line. The memory is taken at the
// first line that may be an object; what a line holds is given back at the next one. Only the
// outermost members that its parser looks at are built: the rest of a line is read and checked,
// then dropped.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <boost/json.hpp>

namespace korvel::parse {

class JsonLine {
  struct Arena;
  std::unique_ptr<Arena> arena_;
  std::span<const std::string_view> kept_;

 public:
  // `kept`: the keys of the outermost members to build; it must outlive the reader.
  explicit JsonLine(std::span<const std::string_view> kept) noexcept;
  ~JsonLine();
  JsonLine(JsonLine&&) noexcept;
  JsonLine& operator=(JsonLine&&) noexcept;

  // The line's object, with the kept members only, after Unicode white-space trimming; null when
  // the line is empty, is not exactly one JSON value (strict: depth at most 127, finite numbers,
  // valid UTF-8) or not an object. The object stays valid until the next call.
  const boost::json::object* read(std::string_view line);
};

}  // namespace korvel::parse
