// Writing the whole of a buffer to a descriptor, for the tests and the programs they start. Takes no
// memory, so a forked child may use it.
#pragma once

#include <string_view>

namespace korvel::testing {

// Writes every byte, again after a signal interrupted the write; false when the descriptor takes no more.
bool write_all(int fd, std::string_view bytes);

}  // namespace korvel::testing
