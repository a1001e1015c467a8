// The heap setting keeps the blocks of the largest line or request a session handles (a CLI line
// may be 16 MiB) in the heap: a block that size does not get a mapping of its own, which the
// system would unmap at free and fault in page by page for the next one.
#include "common/heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(Heap, LargestLineComesFromTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  ASSERT_TRUE(korvel::heap::keep_freed_blocks());
  for (const std::size_t bytes : {std::size_t(256) << 10, std::size_t(2) << 20, std::size_t(3) << 20,
                                  std::size_t(16) << 20, std::size_t(17) << 20}) {
    const auto mapped_before = ::mallinfo2().hblks;
    void* block = std::malloc(bytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, bytes);
    EXPECT_EQ(::mallinfo2().hblks, mapped_before) << bytes << " bytes got a mapping of their own";
    std::free(block);
  }
}

}  // namespace
