// Functions queued for the GTK main thread from any thread, run in the order they were queued.
#pragma once

#include <cstdint>
#include <functional>

namespace korvel::webkit {

// Never runs fn synchronously, not even when called on the main thread. Returns fn's place in the
// order of everything ever queued (1 for the first).
std::uint64_t post_to_main(std::function<void()> fn);
// The place of the latest function queued; 0 before the first.
std::uint64_t last_posted_to_main();

}  // namespace korvel::webkit
