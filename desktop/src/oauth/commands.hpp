// The three Google sign-in commands of the page: listen opens a flow's loopback listener, wait blocks for
// its outcome (run it on the blocking pool), cancel abandons it. Failures are the page's plain strings.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "oauth/state.hpp"

namespace korvel::oauth {

inline constexpr std::array<std::uint16_t, 5> OAUTH_PORTS = {47915, 47916, 47917, 47918, 47919};

// A failure as the page sees it: one plain string.
struct OauthFailure {
  std::string text;
  OauthFailure() = default;
  explicit OauthFailure(std::string t) : text(std::move(t)) {}
};
[[noreturn]] void throw_exception_from_error(const OauthFailure& e, const boost::source_location& loc);

template <class T>
using CommandResult = boost::system::result<T, OauthFailure>;

// Reply {"port": ..., "session": ...}.
CommandResult<std::string> desktop_oauth_listen(OauthState& state, std::string_view oauth_state);
// Blocks until the outcome, the time-out, cancellation or OauthState::shut_down.
// Reply {"id_token": ..., "state": ...}.
CommandResult<std::string> desktop_oauth_wait(OauthState& state, std::string_view session,
                                              std::optional<std::uint64_t> timeout_secs);
// Reply null.
CommandResult<std::string> desktop_oauth_cancel(OauthState& state, std::string_view session);

// 32 lower-case hex digits: two SipHash-1-3 hashes of the time, a counter, the pid and the state text.
std::string session_id(std::string_view oauth_state);

// Blocks until the outcome, the deadline (then the flow is closed: "timeout") or cancellation.
OauthOutcome wait_for_callback(OauthFlow& flow, std::chrono::seconds timeout);

// "timeoutSecs": absent means 180 s, at most 600 s.
std::chrono::seconds wait_timeout(std::optional<std::uint64_t> timeout_secs);

}  // namespace korvel::oauth
