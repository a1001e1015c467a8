/*
 * Computes SipHash over a byte span with caller-chosen compression and finalisation round counts.
 * The four state words start as the key halves mixed with fixed constants. Each full 8-byte
 * little-endian block is then absorbed, followed by a final block that carries the length, and a
 * finalisation pass produces the result.
 */
#include "oauth/siphash.hpp"

namespace korvel::oauth {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Reads n bytes (0 to 8) as a little-endian integer; with n = 0 it reads nothing and gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data, int c_rounds, int d_rounds) {
  State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
          key.k1 ^ 0x7465646279746573ull};
  // Only whole 8-byte blocks go through the loop; for 11 bytes, full = 8, so one block is
  // processed and 3 bytes are left over.
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le(data.data() + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The top byte holds the length mod 256 and the low bytes hold the leftover data; for 11 bytes
  // this is (11 << 56) | bytes 8..10.
  std::uint64_t last = (std::uint64_t(data.size() & 0xff) << 56) | load_le(data.data() + full, data.size() - full);
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace korvel::oauth
