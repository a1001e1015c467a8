// Reading a CLI's "--version" text and judging it against the pinned minimum version.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "provider/provider.hpp"

namespace korvel::locate::version {

// A CLI version; compared lexicographically (major, then minor, then patch).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend auto operator<=>(const Version&, const Version&) = default;
  // The three numbers in decimal joined by "." (2.1.302).
  std::string to_string() const;
};

// The gate's verdict; `version` is meaningful for TooOld and Ok only.
struct VersionCheck {
  enum class Kind { Unparsable, TooOld, Ok };
  Kind kind = Kind::Unparsable;
  Version version{};

  friend bool operator==(const VersionCheck&, const VersionCheck&) = default;
};

// The oldest version of a CLI whose command line offers every control the locked-down launch uses.
struct LockdownPin {
  provider::Provider provider;
  Version minimum;
};

inline constexpr std::array<LockdownPin, 2> LOCKDOWN_PINS{{
    {provider::Provider::Claude, {2, 1, 302}},
    {provider::Provider::Codex, {0, 163, 0}},
}};

// The first pin of the provider in LOCKDOWN_PINS, or null.
const LockdownPin* find_pin(provider::Provider provider);

// The first run of digits and dots whose first three dotted parts are 64-bit numbers.
std::optional<Version> parse_version(std::string_view text);
// Ok when the version read is not below `minimum`.
VersionCheck gate(std::string_view text, const Version& minimum);

}  // namespace korvel::locate::version
