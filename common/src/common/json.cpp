#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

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

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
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

void append_value(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out.append("null"); break;
    case bj::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case bj::kind::int64: out.append(std::to_string(v.get_int64())); break;
    case bj::kind::uint64: out.append(std::to_string(v.get_uint64())); break;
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
    case bj::kind::object: {
      const auto& o = v.get_object();
      std::vector<const bj::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, m->key());
        out.push_back(':');
        append_value(out, m->value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_text(const bj::value& v) {
  std::string out;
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
  key(k).append(std::to_string(v));
  return *this;
}

ObjectWriter& ObjectWriter::signed_number(std::string_view k, std::int64_t v) {
  key(k).append(std::to_string(v));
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
  append_value(key(k), v);
  return *this;
}

void ObjectWriter::close() { out_.push_back('}'); }

}  // namespace korvel::json
