// The strict JSON reader and our writer: no crash; the text written for a value reads back to that
// value and writes again to the same text; the duplicate-key check agrees with the reader.
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = korvel::json::read(text);
  korvel::json::ReadOptions strict;
  strict.refuse_duplicate_keys = true;
  auto s = korvel::json::read(text, strict);
  if (!v) {
    korvel::fuzz::require(!s, "duplicate check accepts what the reader refuses");
    return 0;
  }
  korvel::fuzz::require(s || s.error() == korvel::json::ReadError::duplicate_key, "strict read fails otherwise");
  std::string text_out = korvel::json::to_text(*v);
  auto back = korvel::json::read(text_out);
  korvel::fuzz::require(back && korvel::fuzz::same_value(*v, *back), "written text does not read back to the value");
  korvel::fuzz::check_json_text(text_out);
  return 0;
}
