// The one-pass reader against the strict reader: it takes a text whole exactly when json::read
// does, builds the same value, and measures the compact text that our writer writes for it. Read
// as an object with some members kept, it takes the same objects and builds their kept members.
// Written canonically, it gives the text that our writer writes for the value.
#include <algorithm>
#include <string>

#include "common/json_scan.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto expected = korvel::json::read(text);
  korvel::json::scan::Reader reader(text);
  auto got = reader.value();
  const bool whole = got && reader.finish();
  korvel::fuzz::require(whole == expected.has_value(), "the reader and json::read disagree on a text");

  static const std::string_view kept[] = {"a", "type", ""};
  korvel::json::scan::Reader objects(text);
  auto object = objects.object_in({}, kept);
  const bool object_whole = object && objects.finish();
  korvel::fuzz::require(object_whole == (whole && expected->is_object()), "the object reader takes other texts");
  if (object_whole) {
    boost::json::object members;
    for (const auto& m : expected->get_object())
      if (std::find(std::begin(kept), std::end(kept), m.key()) != std::end(kept)) members[m.key()] = m.value();
    korvel::fuzz::require(*object == members, "the object reader builds other members");
  }

  korvel::json::scan::Reader canonical(text);
  std::string canonical_text = "x";
  const bool canonical_written = canonical.canonical(canonical_text);
  korvel::fuzz::require(canonical_written || canonical_text == "x", "a failed canonical write left text behind");
  korvel::fuzz::require((canonical_written && canonical.finish()) == whole, "the canonical writer takes other texts");

  if (!whole) return 0;
  korvel::fuzz::require(*expected == got->value, "the reader builds another value");
  const std::string written = korvel::json::to_text(*expected);
  korvel::fuzz::require(korvel::json::to_text(got->value) == written, "the reader's value writes another text");
  korvel::fuzz::require(got->text_size == written.size(), "the measured size is not the written size");
  korvel::fuzz::require(canonical_text == "x" + written, "the canonical writer writes another text");
  return 0;
}
