// The kind of coding-agent CLI a session drives, and its key at the page boundary.
#pragma once

#include <optional>
#include <string_view>

namespace korvel::provider {

enum class Provider { Claude, Codex };

// "claude" or "codex"; also the CLI's executable name and its folder under the session base.
std::string_view key(Provider p);

// The provider whose key equals `k` byte for byte; none for anything else ("Claude", "claude ", "").
std::optional<Provider> from_key(std::string_view k);

}  // namespace korvel::provider
