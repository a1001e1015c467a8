// Functions queued for the GTK main thread from any thread, run in the order they were queued.
#pragma once

#include <functional>

namespace korvel::shell {

// Never runs fn synchronously, not even when called on the main thread.
void post_to_main(std::function<void()> fn);

}  // namespace korvel::shell
