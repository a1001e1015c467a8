// Folders only their owner can enter: created 0700 whatever the umask, and existing ones brought to 0700.
#pragma once

#include <filesystem>
#include <system_error>

namespace korvel::private_dir {

// mkdir -p where every folder made here is exactly 0700; folders that already exist are left as they are.
std::error_code create(const std::filesystem::path& directory);

// Brings an existing folder to 0700. A path that is missing, is not a folder, or is a symbolic link is
// left alone (a link's target is not ours to change). Returns the chmod's failure, if any.
std::error_code restrict(const std::filesystem::path& directory);

}  // namespace korvel::private_dir
