#include "common/heap.hpp"

#include <malloc.h>

namespace korvel::heap {

void keep_freed_blocks() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largest_heap_block));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * largest_heap_block));
}

}  // namespace korvel::heap
