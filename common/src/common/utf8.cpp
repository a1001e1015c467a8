/*
 * Checks, repairs, trims and splits UTF-8 using one decoder, sequence_at, which gives the length
 * of a well-formed sequence or of the bad subpart to replace. ascii_run_end skips plain ASCII a
 * word at a time, so sequence_at only sees bytes at or above 0x80. decode_lossy_text copies
 * nothing until the first bad subpart appears.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace korvel::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], or 0 with `bad` set to the length of the
// maximal subpart to replace (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad, char32_t* cp = nullptr) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  }
  std::size_t need;
  // Only the first continuation byte has narrower bounds: E0 needs A0..BF to refuse overlong
  // forms, ED needs 80..9F to refuse surrogates, and F0 and F4 keep the code point within
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // A sequence cut off by the end of the text is bad. With E2 82 as the last two bytes, k
    // reaches 2, the loop breaks here and bad becomes 2, so both bytes become one replacement.
    if (i + k >= s.size()) break;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    value = (value << 6) | (b & 0x3F);
  }
  if (k > need) {
    if (cp) *cp = value;
    return need + 1;
  }
  bad = k;  // the lead byte and the continuation bytes that were still valid
  return 0;
}

// The end of the run of ASCII bytes from `i`: the index of the next byte at or above 0x80, or the
// size. Looks at 32, then 8 bytes at a time.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = s.data();
  const std::size_t n = s.size();
  auto word = [p](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  // OR-ing four words tests 32 bytes with a single mask check; after a hit, the 8-byte loop and
  // then the byte loop find the exact index.
  for (; i + 32 <= n; i += 32)
    if ((word(i) | word(i + 8) | word(i + 16) | word(i + 24)) & kHigh) break;
  for (; i + 8 <= n; i += 8)
    if (word(i) & kHigh) break;
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

DecodedText decode_lossy_text(std::string_view bytes) {
  std::string out;
  std::size_t i = 0, start = 0;
  while (i < bytes.size()) {
    i = ascii_run_end(bytes, i);
    if (i == bytes.size()) break;
    std::size_t bad = 0;
    std::size_t len = sequence_at(bytes, i, bad);
    if (len) {
      i += len;
      continue;
    }
    // This runs only at the first bad subpart, since start is above 0 after any replacement.
    if (start == 0 && out.empty()) out.reserve(bytes.size() + 8);
    out.append(bytes.data() + start, i - start);
    out.append(kReplacement);
    i += bad;
    start = i;
  }
  // start is still 0 only when nothing was replaced, so the input comes back as a view with no
  // copy.
  if (start == 0) return DecodedText(bytes);
  out.append(bytes.data() + start, bytes.size() - start);
  return DecodedText(std::move(out));
}

std::string decode_lossy(std::string_view bytes) { return decode_lossy_text(bytes).take(); }

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while ((i = ascii_run_end(bytes, i)) < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = sequence_at(bytes, i, bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  // From the front.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    char32_t cp = 0;
    std::size_t len = sequence_at(text, i, bad, &cp);
    if (!len || !is_white_space(cp)) break;
    i += len;
  }
  text.remove_prefix(i);
  // From the back: step to the start of the last sequence.
  while (!text.empty()) {
    std::size_t j = text.size() - 1;
    while (j > 0 && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80 && text.size() - j < 4) --j;
    std::size_t bad = 0;
    char32_t cp = 0;
    std::size_t len = sequence_at(text, j, bad, &cp);
    if (len != text.size() - j || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 1;
    char32_t cp = 0;
    std::size_t len = sequence_at(text, i, bad, &cp);
    // An invalid byte is never space, so it starts or extends a word; the step over it is the
    // length of the bad subpart.
    const bool space = len && is_white_space(cp);
    if (space && word != std::string_view::npos) {
      words.push_back(text.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = i;
    }
    i += len ? len : bad;
  }
  if (word != std::string_view::npos) words.push_back(text.substr(word));
  return words;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace korvel::utf8
