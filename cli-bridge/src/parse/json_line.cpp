#include "parse/json_line.hpp"

#include <array>
#include <optional>

#include "common/json_scan.hpp"
#include "common/utf8.hpp"

namespace korvel::parse {

namespace bj = boost::json;

namespace {

constexpr std::size_t kArenaBytes = 64 * 1024;
// Lines beyond this are read by a reader of their own, so one huge line does not keep the room it
// needed for the rest of the session.
constexpr std::size_t kLargeLine = 1024 * 1024;

// Exactly one object in `text`, read into `sp`.
bool read_into(json::scan::Reader& r, bj::storage_ptr sp, std::string_view text,
               std::span<const std::string_view> kept, std::optional<bj::value>& out) {
  r.reset(text);
  auto v = r.object_in(std::move(sp), kept);
  if (!v || !r.finish()) return false;
  // Move-construction keeps the value in the arena; assigning it to a value of other storage
  // would copy it to the heap.
  out.emplace(std::move(*v));
  return true;
}

}  // namespace

// Invariant: `value` lives in `memory` and is dropped, with any half-built value in `reader`,
// before `memory` goes. Each line gets a fresh `memory` over `buffer`: a reused monotonic
// resource keeps doubling its block size across releases, so line after large line it would
// ask for ever bigger blocks.
struct JsonLine::Arena {
  std::array<unsigned char, kArenaBytes> buffer;
  std::optional<bj::monotonic_resource> memory;
  json::scan::Reader reader;
  std::optional<bj::value> value;

  void clear() {
    value.reset();
    reader.reset({});
    memory.reset();
  }
};

JsonLine::JsonLine(std::span<const std::string_view> kept) noexcept : kept_(kept) {}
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
    json::scan::Reader big;
    ok = read_into(big, std::move(sp), text, kept_, a.value);
  } else {
    ok = read_into(a.reader, std::move(sp), text, kept_, a.value);
  }
  if (!ok) return nullptr;
  return &a.value->get_object();
}

}  // namespace korvel::parse
