#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json_scan.hpp"

namespace korvel::json {

std::string_view to_string(ReadError e) {
  switch (e) {
    case ReadError::syntax: return "syntax error";
    case ReadError::trailing_text: return "trailing text";
    case ReadError::too_deep: return "nested too deeply";
    case ReadError::not_finite: return "number out of range";
    case ReadError::duplicate_key: return "duplicate key";
  }
  return "syntax error";
}

void throw_exception_from_error(ReadError e, const boost::source_location&) {
  throw std::runtime_error(std::string(to_string(e)));
}

namespace {

bool all_finite(const bj::value& v, std::size_t depth = 0) {
  switch (v.kind()) {
    case bj::kind::double_: return std::isfinite(v.get_double());
    case bj::kind::array:
      for (const auto& e : v.get_array())
        if (!all_finite(e, depth + 1)) return false;
      return true;
    case bj::kind::object:
      for (const auto& m : v.get_object())
        if (!all_finite(m.value(), depth + 1)) return false;
      return true;
    default: return true;
  }
}

}  // namespace

boost::system::result<bj::value, ReadError> read(std::string_view text, const ReadOptions& options,
                                                 bj::storage_ptr sp) {
  bj::parse_options po;
  po.max_depth = options.max_depth;
  bj::stream_parser p(bj::storage_ptr(), po);
  p.reset(std::move(sp));
  boost::system::error_code ec;
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  // write_some stops after a complete value; what follows must be white space only.
  if (!ec && !scan::only_json_space(text.substr(used))) return ReadError::trailing_text;
  if (!ec) p.finish(ec);
  if (ec) {
    if (ec == bj::error::too_deep) return ReadError::too_deep;
    if (ec == bj::error::extra_data) return ReadError::trailing_text;
    if (ec == bj::error::exponent_overflow) return ReadError::not_finite;
    return ReadError::syntax;
  }
  bj::value v = p.release();
  if (!all_finite(v)) return ReadError::not_finite;
  if (options.refuse_duplicate_keys && scan::has_duplicate_keys(text, options.max_depth)) return ReadError::duplicate_key;
  return v;
}

std::optional<std::string_view> string_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  const auto& s = it->value().get_string();
  return std::string_view(s.data(), s.size());
}

std::uint64_t count_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  const auto& v = it->value();
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) return v.get_int64() >= 0 ? static_cast<std::uint64_t>(v.get_int64()) : 0;
  return 0;
}

bool true_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

const bj::object* object_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() ? it->value().if_object() : nullptr;
}

const bj::array* array_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() ? it->value().if_array() : nullptr;
}

namespace {

// A mark (the high bit) on every byte of `w` that a string literal has to escape: controls, the
// quotation mark, the reverse solidus. A byte above a marked one may be marked wrongly (a borrow
// runs upwards), so only the lowest mark counts.
std::uint64_t escape_marks(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return below_space | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

#if defined(__SSE2__)
__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// A bit for every byte of `v` that a string literal has to escape, the first byte lowest.
unsigned escape_bits(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);  // v <= 0x1f, unsigned
  const __m128i marked = _mm_or_si128(
      control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(marked));
}
#endif

// The index of the first byte from `i` on that needs escaping, or s.size(); 16 bytes at a time where
// the machine has SSE2, else 8.
std::size_t next_escape(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    if (const unsigned m = escape_bits(load16(p + i))) return i + static_cast<std::size_t>(std::countr_zero(m));
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      if (const std::uint64_t m = escape_marks(w)) return i + static_cast<std::size_t>(std::countr_zero(m)) / 8;
    }
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

// The escape of every byte that needs one: its length and its text.
struct Escape {
  unsigned char size = 0;
  char text[6] = {};
};
constexpr std::array<Escape, 0x60> make_escapes() {
  std::array<Escape, 0x60> table{};
  constexpr char hex[] = "0123456789abcdef";
  for (unsigned c = 0; c < 0x20; ++c) table[c] = Escape{6, {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]}};
  table['\n'] = Escape{2, {'\\', 'n'}};
  table['\r'] = Escape{2, {'\\', 'r'}};
  table['\t'] = Escape{2, {'\\', 't'}};
  table['\b'] = Escape{2, {'\\', 'b'}};
  table['\f'] = Escape{2, {'\\', 'f'}};
  table['"'] = Escape{2, {'\\', '"'}};
  table['\\'] = Escape{2, {'\\', '\\'}};
  return table;
}
constexpr std::array<Escape, 0x60> kEscapes = make_escapes();

// The length of the string literal append_string writes for `s`.
std::size_t string_text_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  for (std::size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, i + 1)) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool short_form = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
    n += short_form ? 1 : 5;
  }
  return n;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // Written through a pointer into room made ahead. The room always holds what is left of the text
  // as it is, the closing quote and a block of slack, so that a block of 16 bytes can be stored
  // whole before its first escape is known; an escape that writes more grows the room first.
  constexpr std::size_t slack = 16;
  const char* src = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t at = out.size();
  out.resize(at + 1 + n + 1 + slack);
  char* dst = out.data() + at;
  *dst++ = '"';
  auto escape = [&](unsigned char c) {
    const Escape& e = kEscapes[c];
    const std::size_t off = static_cast<std::size_t>(dst - out.data());
    // Grown by a share of what is left of this text, never of all that `out` holds: a text written
    // after much else must not cost as much as everything before it.
    const std::size_t need = off + e.size + (n - i - 1) + 1 + slack;
    if (need > out.size()) out.resize(need + std::max<std::size_t>((n - i) / 2, 64));
    dst = out.data() + off;
    std::memcpy(dst, e.text, sizeof e.text);  // the room holds at least slack bytes beyond it
    dst += e.size;
    ++i;
  };
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = load16(src + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    const unsigned m = escape_bits(v);
    if (m == 0) {
      dst += 16;
      i += 16;
      continue;
    }
    const auto clean = static_cast<std::size_t>(std::countr_zero(m));
    dst += clean;
    i += clean;
    escape(static_cast<unsigned char>(src[i]));
  }
#endif
  for (std::size_t next = next_escape(s, i); i < n; next = next_escape(s, i)) {
    std::memcpy(dst, src + i, next - i);
    dst += next - i;
    i = next;
    if (i < n) escape(static_cast<unsigned char>(src[i]));
  }
  *dst++ = '"';
  out.resize(static_cast<std::size_t>(dst - out.data()));
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such number; never produced by our reader
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  int n = static_cast<int>(digits.size());
  int kk = exp + 1;  // value = 0.digits x 10^kk
  if (negative) out.push_back('-');
  if (kk > 0 && kk <= 16) {
    if (n <= kk) {
      out.append(digits).append(static_cast<std::size_t>(kk - n), '0').append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(kk)).push_back('.');
      out.append(digits, static_cast<std::size_t>(kk));
    }
  } else if (kk <= 0 && kk > -5) {
    out.append("0.").append(static_cast<std::size_t>(-kk), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

namespace {

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

bool key_less(const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); }

// Objects of up to this many members are sorted in place on the stack.
constexpr std::size_t kSmallObject = 16;

void append_sorted_members(std::string& out, const bj::key_value_pair* const* members, std::size_t n);

void append_object(std::string& out, const bj::object& o) {
  const std::size_t n = o.size();
  if (n <= kSmallObject) {
    // Insertion sort: objects are small and often already in order.
    std::array<const bj::key_value_pair*, kSmallObject> members;
    std::size_t k = 0;
    for (const auto& m : o) {
      std::size_t j = k++;
      for (; j > 0 && key_less(&m, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = &m;
    }
    append_sorted_members(out, members.data(), n);
    return;
  }
  std::vector<const bj::key_value_pair*> members;
  members.reserve(n);
  for (const auto& m : o) members.push_back(&m);
  std::sort(members.begin(), members.end(), key_less);
  append_sorted_members(out, members.data(), n);
}

void append_sorted_members(std::string& out, const bj::key_value_pair* const* members, std::size_t n) {
  out.push_back('{');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    append_string(out, members[i]->key());
    out.push_back(':');
    append_value(out, members[i]->value());
  }
  out.push_back('}');
}

}  // namespace

namespace {

// The length of the text append_value writes for `v`, numbers other than integers counted at their
// longest: room for the whole text in one allocation, so that a large value is not copied from
// block to ever larger block as it is written.
std::size_t text_size_bound(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return 4;
    case bj::kind::bool_: return 5;
    case bj::kind::int64:
    case bj::kind::uint64: return 20;
    case bj::kind::double_: return 32;
    case bj::kind::string: return string_text_size(v.get_string());
    case bj::kind::array: {
      std::size_t n = 2;
      for (const auto& e : v.get_array()) n += text_size_bound(e) + 1;
      return n;
    }
    case bj::kind::object: {
      std::size_t n = 2;
      for (const auto& m : v.get_object()) n += string_text_size(m.key()) + text_size_bound(m.value()) + 2;
      return n;
    }
  }
  return 0;
}

}  // namespace

void append_value(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out.append("null"); break;
    case bj::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case bj::kind::int64: append_integer(out, v.get_int64()); break;
    case bj::kind::uint64: append_integer(out, v.get_uint64()); break;
    case bj::kind::double_: append_double(out, v.get_double()); break;
    case bj::kind::string: append_string(out, v.get_string()); break;
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case bj::kind::object: append_object(out, v.get_object()); break;
  }
}

std::string to_text(const bj::value& v) {
  std::string out;
  out.reserve(text_size_bound(v));
  append_value(out, v);
  return out;
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

std::string& ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_string(out_, k);
  out_.push_back(':');
  return out_;
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view v) {
  append_string(key(k), v);
  return *this;
}

ObjectWriter& ObjectWriter::optional_string(std::string_view k, const std::optional<std::string>& v) {
  if (v)
    append_string(key(k), *v);
  else
    key(k).append("null");
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view k, std::uint64_t v) {
  append_integer(key(k), v);
  return *this;
}

ObjectWriter& ObjectWriter::signed_number(std::string_view k, std::int64_t v) {
  append_integer(key(k), v);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
  key(k).append(v ? "true" : "false");
  return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view k) {
  key(k).append("null");
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json_text) {
  key(k).append(json_text);
  return *this;
}

ObjectWriter& ObjectWriter::value(std::string_view k, const bj::value& v) {
  std::string& out = key(k);
  out.reserve(out.size() + text_size_bound(v));
  append_value(out, v);
  return *this;
}

void ObjectWriter::close() { out_.push_back('}'); }

}  // namespace korvel::json
