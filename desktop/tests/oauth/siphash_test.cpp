/*
 * Checks siphash against reference SipHash-2-4 outputs, with a fixed key and messages of growing
 * length. It also checks that the two round-count arguments change the result while repeating the
 * same inputs repeats it.
 */
#include "oauth/siphash.hpp"

#include <gtest/gtest.h>

#include <vector>

using korvel::oauth::SipKey;
using korvel::oauth::siphash;

// The reference SipHash-2-4 vectors: key 00..0f, message 00..(n-1).
TEST(SipHash, PublishedVectors24) {
  // The key bytes 00..0f are held as two little-endian 64-bit words, so bytes 00..07 read as
  // 0x0706050403020100.
  const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  struct Case {
    std::size_t len;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {2, 0x0d6c8009d9a94f5aull},
      {3, 0x85676696d7fb7e2dull}, {7, 0xab0200f58b01d137ull}, {8, 0x93f5f5799a932462ull},
      {15, 0xa129ca6149be45e5ull}, {63, 0x958a324ceb064572ull},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> msg(c.len);
    for (std::size_t i = 0; i < c.len; ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash(key, msg, 2, 4), c.hash) << c.len;
  }
}

TEST(SipHash, RoundCountsChangeTheHash) {
  const SipKey key{1, 2};
  std::vector<std::uint8_t> msg = {1, 2, 3};
  EXPECT_NE(siphash(key, msg, 1, 3), siphash(key, msg, 2, 4));
  EXPECT_EQ(siphash(key, msg, 1, 3), siphash(key, msg, 1, 3));
}
