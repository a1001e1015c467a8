// The heap setting of processes that serve large requests one after another (tool calls of up to a
// few hundred kilobytes, lines of up to a megabyte): blocks that one request frees are kept for the
// next instead of being unmapped and faulted in afresh, which can cost more than the request itself.
#pragma once

#include <cstddef>

namespace korvel::heap {

// Blocks up to this size come from the heap rather than from mappings of their own: a CLI line of
// the longest length delivered (16 MiB) with its read buffer, and the parsed value of such a line.
// It is the largest threshold glibc accepts on 64-bit systems.
inline constexpr std::size_t largest_heap_block = 32 * 1024 * 1024;

// Serves blocks up to largest_heap_block from the heap, and gives memory back to the system only when
// more than twice that lies free at the top of a heap. Call once, early, before other threads start.
// False when the C library refused the setting; the process then runs on with its defaults.
bool keep_freed_blocks();

}  // namespace korvel::heap
