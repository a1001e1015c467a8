// The static lockdown gate: a CLI's version, the controls its help text offers and, for Codex,
// the features its feature list knows; each read by running the CLI briefly.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "locate/version.hpp"
#include "provider/provider.hpp"
#include "runtime/child.hpp"

namespace korvel::lockdown {

inline constexpr std::chrono::milliseconds kProbeTimeout{15'000};

// What the gate asks of one provider's CLI; both lists are checked in this order.
struct LockdownRequirements {
  std::span<const std::string_view> help_args;
  std::span<const std::string_view> help_mentions;   // substrings the help text must hold
  std::span<const std::string_view> feature_names;   // names the feature list must know (may be empty)
};
const LockdownRequirements& requirements(provider::Provider provider);

// The gate's verdict. `version` is set for Passed and TooOld; `violations` only for Violations.
struct GateOutcome {
  enum class Kind { Passed, Unparsable, TooOld, NoPin, Violations, ProbeFailed };
  Kind kind = Kind::ProbeFailed;
  locate::version::Version version{};
  std::vector<std::string> violations;

  friend bool operator==(const GateOutcome&, const GateOutcome&) = default;
};

// Runs the executable with `args` (stdin from /dev/null, in our process group, scrubbed environment
// plus `extra_env`) to its end within `timeout`; its stdout, "\n", its stderr, both decoded lossily.
// None when it cannot start, a read fails, the time passes (the child is killed) or it exits other
// than with status 0.
boost::asio::awaitable<std::optional<std::string>> probe(std::filesystem::path program,
                                                         std::vector<std::string> args, runtime::EnvList extra_env,
                                                         std::chrono::milliseconds timeout = kProbeTimeout);

// The version, help and (where required) feature probes one after the other, each bounded by `timeout`.
boost::asio::awaitable<GateOutcome> static_gate(provider::Provider provider, std::filesystem::path program,
                                                runtime::EnvList extra_env,
                                                std::chrono::milliseconds timeout = kProbeTimeout);

// The first whitespace-separated word of every line (lines split at "\n", one "\r" before it removed).
std::vector<std::string_view> feature_names(std::string_view text);

// The gate's judging steps: the required mentions the help text lacks (as they are), and
// "feature:" plus each required feature name the feature list lacks, in the requirements' order.
std::vector<std::string> help_violations(const LockdownRequirements& req, std::string_view help_text);
std::vector<std::string> feature_violations(const LockdownRequirements& req, std::string_view feature_text);

}  // namespace korvel::lockdown
