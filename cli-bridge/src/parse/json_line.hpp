// JsonLine: reads one CLI output line as a JSON object into memory reused from line to line,
// so the hot path of a session allocates almost nothing per line. The memory is taken at the
// first line that may be an object; what a line holds is given back at the next one.
#pragma once

#include <memory>
#include <string_view>

#include <boost/json.hpp>

namespace korvel::parse {

class JsonLine {
  struct Arena;
  std::unique_ptr<Arena> arena_;

 public:
  JsonLine() noexcept;
  ~JsonLine();
  JsonLine(JsonLine&&) noexcept;
  JsonLine& operator=(JsonLine&&) noexcept;

  // The line's object after Unicode white-space trimming; null when the line is empty, is not
  // exactly one JSON value (strict: depth at most 127, finite numbers, valid UTF-8) or not an
  // object. The object stays valid until the next call.
  const boost::json::object* read(std::string_view line);
};

}  // namespace korvel::parse
