// UTF-8 helpers: lossy decoding of outside bytes, Unicode white-space trimming and splitting, scalar counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::utf8 {

// Valid UTF-8 comes back unchanged; every maximal invalid subpart becomes U+FFFD
// (the Unicode standard's "substitution of maximal subparts").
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
