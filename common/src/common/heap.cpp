/*
 * Applies both glibc heap thresholds through mallopt; the trim threshold is set only after the
 * mmap threshold succeeds.
 */
#include "common/heap.hpp"

#include <malloc.h>

namespace korvel::heap {

bool keep_freed_blocks() {
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largest_heap_block)) == 1 &&
         ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * largest_heap_block)) == 1;
}

}  // namespace korvel::heap
