#include "common/json_scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/parser.hpp>

#include "common/json.hpp"

namespace korvel::json::scan {

namespace {

// Records whether an object within `deepest` levels repeats one of the watched keys. Siblings at
// one depth come one after another, so one key set per depth, emptied when an object starts there,
// holds exactly the keys of the object being read.
class DuplicateFinder : public Scanner<DuplicateFinder> {
  std::size_t deepest_;
  std::span<const std::string_view> watched_;  // empty: every key
  std::vector<std::set<std::string, std::less<>>> keys_by_depth_;

 public:
  bool found = false;

  DuplicateFinder(std::size_t deepest, std::span<const std::string_view> watched)
      : deepest_(deepest), watched_(watched) {}

  bool value(Kind kind, error_code&) {
    std::size_t members = depth() + 1;
    if (kind != Kind::object || members > deepest_) return true;
    if (keys_by_depth_.size() <= members) keys_by_depth_.resize(members + 1);
    keys_by_depth_[members].clear();
    return true;
  }

  bool key(std::string_view k, error_code&) {
    if (depth() > deepest_) return true;
    if (!watched_.empty() && std::find(watched_.begin(), watched_.end(), k) == watched_.end()) return true;
    if (!keys_by_depth_[depth()].emplace(k).second) found = true;
    return true;
  }
};

}  // namespace

bool only_json_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

bool has_duplicate_keys(std::string_view text, std::size_t max_depth) {
  return run(text, DuplicateFinder(std::size_t(-1), {}), max_depth).handler.found;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte from `p` on that ends a run of plain string bytes: the quotation mark, the reverse
// solidus, a control or a byte above 0x7F (the start of a sequence to check).
const char* plain_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: the bytes above 0x7F compare below the space along with the controls.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (const int bits = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(bits));
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return p;
  }
  return end;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two to four bytes at `p` (no overlong form, no
// surrogate, nothing above U+10FFFF), or 0.
std::size_t sequence_length(const char* p, const char* end) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char c = u[0];
  if (c < 0xC2 || c > 0xF4) return 0;
  const std::size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (left < n) return 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (u[1] < lo || u[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (!continuation(u[i])) return 0;
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at `p` (the end already checked), or -1.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_value(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Writes `cp` as UTF-8 at `out`; past the last byte written.
char* append_utf8(char* out, unsigned cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | cp >> 6);
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | cp >> 12);
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | cp >> 18);
    *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// What the writer adds to a decoded byte below 0x80 that came from an escape: the quotation mark,
// the reverse solidus and the controls with a short form take 2 bytes, other controls 6.
constexpr std::array<std::uint8_t, 0x80> kWrittenExtra = [] {
  std::array<std::uint8_t, 0x80> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = 5;
  for (unsigned c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 1;
  return t;
}();

// The byte that a two-byte escape "\\<c>" stands for; 0 for 'u' and for anything that is no escape.
constexpr std::array<char, 0x100> kShortEscape = [] {
  std::array<char, 0x100> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

std::size_t digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

// Most keys differ from a kept one in length or first byte, so neither needs a call to compare.
bool is_kept(std::span<const std::string_view> kept, std::string_view key) {
  for (const std::string_view k : kept)
    if (k.size() == key.size() && (k.empty() || (k[0] == key[0] && std::memcmp(k.data(), key.data(), k.size()) == 0)))
      return true;
  return false;
}

std::size_t count_members(const boost::json::value& v) {
  std::size_t n = 0;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) n += count_members(e);
  } else if (const auto* o = v.if_object()) {
    n += o->size();
    for (const auto& m : *o) n += count_members(m.value());
  }
  return n;
}

}  // namespace

Reader::Reader(std::string_view text, std::size_t max_depth)
    : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), begin_(text.data()) {}

Reader::~Reader() = default;

void Reader::reset(std::string_view text) {
  p_ = text.data();
  end_ = text.data() + text.size();
  begin_ = text.data();
  depth_ = 0;
  object_members_ = 0;
  stack_.reset();
}

void Reader::skip_space() {
  while (p_ < end_ && is_space(*p_)) ++p_;
}

bool Reader::consume(char c) {
  skip_space();
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

bool Reader::at(char c) {
  skip_space();
  return p_ != end_ && *p_ == c;
}

bool Reader::enter(char open) {
  if (depth_ >= max_depth_ || !consume(open)) return false;
  ++depth_;
  return true;
}

bool Reader::next(char close, bool& closed) {
  skip_space();
  if (p_ == end_) return false;
  if (*p_ == ',') {
    closed = false;
  } else if (*p_ == close && depth_ > 0) {
    closed = true;
    --depth_;
  } else {
    return false;
  }
  ++p_;
  return true;
}

bool Reader::closes_at_once(char close) {
  skip_space();
  if (p_ == end_ || *p_ != close) return false;
  ++p_;
  --depth_;
  return true;
}

bool Reader::finish() {
  skip_space();
  return p_ == end_ && depth_ == 0;
}

std::optional<std::string_view> Reader::string() {
  skip_space();
  std::string_view text;
  std::size_t size = 0;
  if (p_ == end_ || *p_ != '"' || !read_string(text, size)) return std::nullopt;
  return text;
}

std::optional<Measured> Reader::value() {
  skip_space();
  stack_.reset();
  object_members_ = 0;
  Measured m;
  if (!read_value(m.text_size)) return std::nullopt;
  m.value = stack_.release();
  // An object that names a key twice keeps only the last: its text is shorter than counted.
  if (object_members_ != 0 && count_members(m.value) != object_members_) m.text_size = to_text(m.value).size();
  return m;
}

std::optional<boost::json::value> Reader::object_in(boost::json::storage_ptr sp,
                                                    std::span<const std::string_view> kept) {
  skip_space();
  stack_.reset(std::move(sp));
  std::size_t size = 0;
  if (p_ == end_ || *p_ != '{' || !read_container(true, size, &kept)) return std::nullopt;
  return stack_.release();
}

// At the opening quotation mark. Decoding, the string goes to `text` and `size` gets the length of
// its literal as the writer writes it; only checking, `as_written` is cleared unless every escape
// in it is one the writer itself writes.
template <bool Decode>
bool Reader::scan_string(std::string_view& text, std::size_t& size, bool& as_written) {
  const char* start = ++p_;
  const char* run = start;  // plain bytes not yet copied
  char* out = nullptr;      // where the next decoded byte goes, once the string has an escape
  std::size_t extra = 0;    // what the writer adds over the decoded bytes
  for (;;) {
    p_ = plain_end(p_, end_);
    if (p_ == end_) return false;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c >= 0x80) {
      const std::size_t n = sequence_length(p_, end_);
      if (n == 0) return false;
      p_ += n;
      continue;
    }
    if (c != '\\') return false;  // a control
    if constexpr (Decode) {
      if (!out) {
        // Decoded text is never longer than the text it comes from, so room for the rest of the
        // input is enough for any string of it.
        const auto rest = static_cast<std::size_t>(end_ - start);
        if (unescaped_size_ < rest) {
          unescaped_.reset(new char[rest]);
          unescaped_size_ = rest;
        }
        out = unescaped_.get();
      }
      // A short run goes as one block of 16 bytes where the input has that many left: the room,
      // as long as the rest of the input, then has them too.
      if (p_ - run <= 16 && end_ - p_ >= 16)
        std::memcpy(out, run, 16);
      else
        std::memcpy(out, run, static_cast<std::size_t>(p_ - run));
      out += p_ - run;
    }
    if (end_ - p_ < 2) return false;
    const char decoded = kShortEscape[static_cast<unsigned char>(p_[1])];
    if (decoded != 0) {
      if constexpr (Decode) {
        *out++ = decoded;
        extra += kWrittenExtra[static_cast<unsigned char>(decoded)];
      } else {
        as_written &= decoded != '/';
      }
      p_ += 2;
      run = p_;
      continue;
    }
    if (p_[1] != 'u') return false;
    if (end_ - p_ < 6) return false;
    int cp = hex4(p_ + 2);
    if (cp < 0) return false;
    if constexpr (!Decode) {
      // The writer spells only the controls without a short form this way, in lower-case hex.
      as_written &= cp < 0x20 && kWrittenExtra[static_cast<unsigned>(cp)] == 5 && !(p_[5] >= 'A' && p_[5] <= 'F');
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a trailing surrogate first
    if (cp >= 0xD800 && cp <= 0xDBFF) {  // a leading surrogate: its trailing one must follow
      if (end_ - p_ < 12 || p_[6] != '\\' || p_[7] != 'u') return false;
      const int low = hex4(p_ + 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p_ += 6;
    }
    if constexpr (Decode) {
      if (cp < 0x80) extra += kWrittenExtra[static_cast<unsigned>(cp)];
      out = append_utf8(out, static_cast<unsigned>(cp));
    }
    p_ += 6;
    run = p_;
  }
  if constexpr (Decode) {
    if (out) {
      std::memcpy(out, run, static_cast<std::size_t>(p_ - run));
      out += p_ - run;
      text = std::string_view(unescaped_.get(), static_cast<std::size_t>(out - unescaped_.get()));
    } else {
      text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    }
    size = text.size() + extra + 2;
  }
  ++p_;  // the closing quotation mark
  return true;
}

bool Reader::read_string(std::string_view& text, std::size_t& size) {
  bool unused = true;
  return scan_string<true>(text, size, unused);
}

bool Reader::skim_string(bool& as_written) {
  std::string_view unused_text;
  std::size_t unused_size = 0;
  return scan_string<false>(unused_text, unused_size, as_written);
}

// At the first byte of a value (white space skipped). Pushes it onto stack_ and sets `size`.
bool Reader::read_value(std::size_t& size) {
  if (p_ == end_) return false;
  switch (*p_) {
    case '{': return read_container(true, size);
    case '[': return read_container(false, size);
    case '"': {
      if (!build_) {  // a dropped string is checked, never decoded
        bool as_written = true;
        return skim_string(as_written);
      }
      std::string_view text;
      if (!read_string(text, size)) return false;
      stack_.push_string(text);
      return true;
    }
    case 't':
      size = 4;
      if (!read_literal("true")) return false;
      if (build_) stack_.push_bool(true);
      return true;
    case 'f':
      size = 5;
      if (!read_literal("false")) return false;
      if (build_) stack_.push_bool(false);
      return true;
    case 'n':
      size = 4;
      if (!read_literal("null")) return false;
      if (build_) stack_.push_null();
      return true;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return read_number(size);
      return false;
  }
}

bool Reader::read_literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
  p_ += word.size();
  return true;
}

bool Reader::read_container(bool object, std::size_t& size, const std::span<const std::string_view>* kept) {
  const char close = object ? '}' : ']';
  if (!enter(object ? '{' : '[')) return false;
  std::size_t n = 0;
  std::size_t built = 0;        // the elements or members pushed
  const bool building = build_;  // whether this container is built at all
  bool keep = building;
  size = 2;
  if (!closes_at_once(close)) {
    for (bool closed = false; !closed;) {
      if (object) {
        skip_space();
        std::string_view key;
        std::size_t key_size = 0;
        if (p_ == end_ || *p_ != '"' || !read_string(key, key_size)) return false;
        keep = building && (!kept || is_kept(*kept, key));
        if (keep) stack_.push_key(key);
        if (!consume(':')) return false;
        size += key_size + 1;
      }
      skip_space();
      std::size_t element = 0;
      build_ = keep;
      const bool read = read_value(element);
      build_ = building;
      if (!read) return false;
      size += element + (n > 0 ? 1 : 0);
      ++n;
      built += keep ? 1 : 0;
      if (!next(close, closed)) return false;
    }
  }
  if (!building) return true;
  if (object) {
    stack_.push_object(built);
    object_members_ += built;
  } else {
    stack_.push_array(built);
  }
  return true;
}

// A number: an integer of up to 18 digits is read here; any other is left to Boost.JSON's own
// reading, so that every number gets exactly the value (and kind) that json::read gives it.
bool Reader::read_number(std::size_t& size, std::string* written) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  const char* digits_start = p_ + (negative ? 1 : 0);
  const char* q = digits_start;
  std::uint64_t magnitude = 0;
  while (q < end_ && static_cast<unsigned char>(*q - '0') < 10)
    magnitude = magnitude * 10 + static_cast<unsigned>(*q++ - '0');
  const auto count = static_cast<std::size_t>(q - digits_start);
  const auto number_byte = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  const bool plain = count > 0 && count <= 18 && (q == end_ || !number_byte(*q)) &&
                     (*digits_start != '0' || (count == 1 && !negative));
  if (plain) {
    p_ = q;
    const auto v = static_cast<std::int64_t>(magnitude);
    if (build_) stack_.push_int64(negative ? -v : v);
    size = count + (negative ? 1 : 0);
    if (written) written->append(start, q);  // already as the writer writes it
    return true;
  }
  p_ = q;
  while (p_ < end_ && number_byte(*p_)) ++p_;
  const std::string_view token(start, static_cast<std::size_t>(p_ - start));
  if (!numbers_) numbers_ = std::make_unique<boost::json::parser>();
  numbers_->reset();
  boost::system::error_code ec;
  numbers_->write(token.data(), token.size(), ec);
  if (ec) return false;
  const boost::json::value v = numbers_->release();
  if (v.is_double() && !std::isfinite(v.get_double())) return false;
  if (written) {  // nothing is built while writing: the written text is the measure
    const std::size_t before = written->size();
    append_value(*written, v);
    size = written->size() - before;
    return true;
  }
  if (v.is_int64()) {
    const std::int64_t i = v.get_int64();
    if (build_) stack_.push_int64(i);
    size = digits(i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i)) + (i < 0 ? 1 : 0);
  } else if (v.is_uint64()) {
    if (build_) stack_.push_uint64(v.get_uint64());
    size = digits(v.get_uint64());
  } else {
    const double d = v.get_double();
    if (build_) stack_.push_double(d);
    std::string text;
    append_double(text, d);
    size = text.size();
  }
  return true;
}

bool Reader::canonical(std::string& out) {
  skip_space();
  const std::size_t at = out.size();
  // What is left of the text bounds what is written, numbers aside: one allocation, mostly.
  out.reserve(at + static_cast<std::size_t>(end_ - p_));
  members_.clear();
  escaped_keys_.clear();
  const bool was_building = build_;
  build_ = false;
  const bool written = write_value(out);
  build_ = was_building;
  if (!written) out.resize(at);
  return written;
}

// At the first byte of a value (white space skipped). Appends its canonical text to `out`.
bool Reader::write_value(std::string& out) {
  if (p_ == end_) return false;
  auto literal = [&](std::string_view word) { return read_literal(word) && (out.append(word), true); };
  switch (*p_) {
    case '{': return write_container(true, out);
    case '[': return write_container(false, out);
    case '"': {
      const char* start = p_;
      bool as_written = true;
      if (!skim_string(as_written)) return false;
      if (as_written) {
        out.append(start, p_);
        return true;
      }
      p_ = start;  // checked already: decoded again, and written the writer's way
      std::string_view text;
      std::size_t size = 0;
      read_string(text, size);
      append_string(out, text);
      return true;
    }
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        std::size_t size = 0;
        return read_number(size, &out);
      }
      return false;
  }
}

std::string_view Reader::key_of(const Member& m) const {
  return {(m.escaped ? escaped_keys_.data() : begin_) + m.key_at, m.key_size};
}

bool Reader::write_container(bool object, std::string& out) {
  const char close = object ? '}' : ']';
  if (!enter(object ? '{' : '[')) return false;
  out.push_back(object ? '{' : '[');
  const std::size_t first = out.size();
  const std::size_t from = members_.size();
  const std::size_t keys_from = escaped_keys_.size();
  bool in_order = true;
  if (!closes_at_once(close)) {
    for (bool closed = false; !closed;) {
      if (out.size() != first) out.push_back(',');
      skip_space();
      if (!object) {
        if (!write_value(out)) return false;
      } else {
        if (p_ == end_ || *p_ != '"') return false;
        const char* quote = p_;
        std::string_view key;
        std::size_t key_size = 0;
        if (!read_string(key, key_size)) return false;
        Member m{static_cast<std::size_t>(quote + 1 - begin_), key.size(), key.data() != quote + 1, out.size(), 0};
        if (members_.size() > from && !(key_of(members_.back()) < key)) in_order = false;
        if (m.escaped) {
          m.key_at = escaped_keys_.size();
          escaped_keys_.append(key);
          append_string(out, key);
        } else {
          out.append(quote, p_);
        }
        out.push_back(':');
        if (!consume(':')) return false;
        skip_space();
        if (!write_value(out)) return false;
        m.end = out.size();
        members_.push_back(m);
      }
      if (!next(close, closed)) return false;
    }
  }
  if (!in_order) put_in_order(out, first, from);
  members_.resize(from);
  escaped_keys_.resize(keys_from);
  out.push_back(close);
  return true;
}

// Rewrites the members of the object whose text starts at `first`, members_[from] on, in ascending
// order of their keys; of a repeated key only the last stays, as in the value that is built.
void Reader::put_in_order(std::string& out, std::size_t first, std::size_t from) {
  const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(from);
  const auto end = members_.end();
  std::stable_sort(begin, end, [this](const Member& a, const Member& b) { return key_of(a) < key_of(b); });
  reordered_.assign(out, first);
  out.resize(first);
  for (auto it = begin; it != end; ++it) {
    if (it + 1 != end && key_of(*it) == key_of(*(it + 1))) continue;
    if (out.size() != first) out.push_back(',');
    out.append(reordered_, it->begin - first, it->end - it->begin);
  }
}

bool outer_object_repeats(std::string_view text, std::initializer_list<std::string_view> keys) {
  return run(text, DuplicateFinder(1, std::span(keys.begin(), keys.size()))).handler.found;
}

}  // namespace korvel::json::scan
