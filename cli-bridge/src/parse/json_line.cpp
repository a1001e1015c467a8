#include "parse/json_line.hpp"

#include <array>
#include <cmath>
#include <optional>

#include "common/utf8.hpp"

namespace korvel::parse {

namespace bj = boost::json;

namespace {

constexpr std::size_t kArenaBytes = 64 * 1024;
// Lines beyond this parse with a parser of their own, so one huge line does not keep its
// parser stack alive for the rest of the session.
constexpr std::size_t kLargeLine = 1024 * 1024;

bj::parse_options strict_options() {
  bj::parse_options po;
  po.max_depth = 127;
  return po;
}

// Boost.JSON turns a number beyond the double range into infinity; our reader refuses those.
bool all_finite(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::double_: return std::isfinite(v.get_double());
    case bj::kind::array:
      for (const auto& e : v.get_array())
        if (!all_finite(e)) return false;
      return true;
    case bj::kind::object:
      for (const auto& m : v.get_object())
        if (!all_finite(m.value())) return false;
      return true;
    default: return true;
  }
}

// Move-construction keeps the parsed value in the arena; assigning it to a value of other storage
// would copy it to the heap.
bool parse_into(bj::parser& p, bj::storage_ptr sp, std::string_view text, std::optional<bj::value>& out) {
  p.reset(std::move(sp));
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (ec) return false;
  out.emplace(p.release());
  return out->is_object() && all_finite(*out);
}

}  // namespace

// Invariant: `value` lives in `memory` and is dropped, with any half-built value in `parser`,
// before `memory` goes. Each line gets a fresh `memory` over `buffer`: a reused monotonic
// resource keeps doubling its block size across releases, so line after large line it would
// ask for ever bigger blocks.
struct JsonLine::Arena {
  std::array<unsigned char, kArenaBytes> buffer;
  std::optional<bj::monotonic_resource> memory;
  bj::parser parser{bj::storage_ptr(), strict_options()};
  std::optional<bj::value> value;

  void clear() {
    value.reset();
    parser.reset();
    memory.reset();
  }
};

JsonLine::JsonLine() noexcept = default;
JsonLine::~JsonLine() = default;
JsonLine::JsonLine(JsonLine&&) noexcept = default;
JsonLine& JsonLine::operator=(JsonLine&&) noexcept = default;

const bj::object* JsonLine::read(std::string_view line) {
  if (arena_) arena_->clear();
  std::string_view text = utf8::trim(line);
  if (text.empty() || text.front() != '{') return nullptr;  // only objects count
  if (!arena_) arena_ = std::make_unique<Arena>();
  Arena& a = *arena_;
  bj::storage_ptr sp(&a.memory.emplace(a.buffer.data(), a.buffer.size()));
  bool ok;
  if (text.size() > kLargeLine) {
    bj::parser big(bj::storage_ptr(), strict_options());
    ok = parse_into(big, std::move(sp), text, a.value);
  } else {
    ok = parse_into(a.parser, std::move(sp), text, a.value);
  }
  if (!ok) return nullptr;
  return &a.value->get_object();
}

}  // namespace korvel::parse
