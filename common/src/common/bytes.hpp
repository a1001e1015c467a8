// Hex text and the system's CSPRNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvel::bytes {

std::string hex_lower(std::span<const std::uint8_t> data);

// Fills from getrandom(2); false only when the kernel refuses.
bool random_fill(std::span<std::uint8_t> out);
// n random bytes as 2n lower-case hex characters; empty on failure.
std::string random_hex(std::size_t n);

}  // namespace korvel::bytes
