// UTF-8 helpers: lossy decoding of outside bytes, Unicode white-space trimming and splitting, scalar counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::utf8 {

// The lossy decoding of some bytes: a view of the bytes themselves when they were valid UTF-8
// already (no copy; valid only as long as the bytes are), else a repaired string of its own.
class DecodedText {
  std::string owned_;
  std::string_view borrowed_;
  bool is_borrowed_ = true;

 public:
  explicit DecodedText(std::string_view valid) : borrowed_(valid) {}
  explicit DecodedText(std::string repaired) : owned_(std::move(repaired)), is_borrowed_(false) {}

  // True when the bytes were valid and text() is a view of them.
  bool borrowed() const { return is_borrowed_; }
  std::string_view text() const { return is_borrowed_ ? borrowed_ : std::string_view(owned_); }
  // The text as a string of its own (a copy of borrowed bytes, the repaired string moved out).
  std::string take() && { return is_borrowed_ ? std::string(borrowed_) : std::move(owned_); }
};

// Valid UTF-8 comes back unchanged; every maximal invalid subpart becomes U+FFFD
// (the Unicode standard's "substitution of maximal subparts").
DecodedText decode_lossy_text(std::string_view bytes);
std::string decode_lossy(std::string_view bytes);
bool is_valid(std::string_view bytes);

// Unicode White_Space (not only ASCII) removed from both ends of valid UTF-8.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
// The runs between Unicode white space, none empty; white space at either end is skipped. An
// invalid byte counts as part of a word.
std::vector<std::string_view> split_white_space(std::string_view text);

// Number of Unicode scalar values of valid UTF-8.
std::size_t scalar_count(std::string_view text);

}  // namespace korvel::utf8
