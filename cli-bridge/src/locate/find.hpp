// Finding a coding-agent CLI's executable: PATH, the usual install directories, nvm's versions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provider/provider.hpp"

namespace korvel::locate::find {

// The absolute path of the provider's executable ("claude" or "codex"), or none. Reads HOME (else
// USERPROFILE; with neither set and non-empty nothing is searched, not even PATH) and PATH.
std::optional<std::filesystem::path> locate(provider::Provider provider);

// The search directories in order: the PATH entries (empty ones skipped), /opt/homebrew/bin,
// /usr/local/bin, five directories under home, then nvm's version bin directories by name in
// descending byte order. A directory that equals an earlier one component by component is left out.
std::vector<std::filesystem::path> candidate_dirs(const std::filesystem::path& home,
                                                  const std::optional<std::string>& path_value);

// The first directory's entry of the provider's name that is a regular file (links followed) with
// an execute bit. A relative hit is joined onto the current directory (none if that is unknown).
std::optional<std::filesystem::path> find_binary(provider::Provider provider,
                                                 const std::vector<std::filesystem::path>& dirs);

}  // namespace korvel::locate::find
