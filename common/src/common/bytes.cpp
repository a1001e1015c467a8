/*
 * Lower-case hex text of bytes, and buffers filled from the kernel's random source; random_hex
 * combines both and yields an empty string when filling fails.
 */
#include "common/bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace korvel::bytes {

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // High nibble first: 0xa7 gives "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

bool random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // Short reads and EINTR interruptions resume from done until every byte is filled.
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  if (!random_fill(buf)) return {};
  return hex_lower(buf);
}

}  // namespace korvel::bytes
