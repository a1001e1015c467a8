// SipHash with the compression and finalisation round counts as parameters (2-4 is the published
// reference; sign-in session identifiers use 1-3).
#pragma once

#include <cstdint>
#include <span>

namespace korvel::oauth {

struct SipKey {
  std::uint64_t k0 = 0, k1 = 0;
};

std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data, int c_rounds, int d_rounds);

}  // namespace korvel::oauth
