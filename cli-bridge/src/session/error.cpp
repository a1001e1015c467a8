/*
 * Turns a SessionError into page text and sorts raw CLI error texts into the two classes the page
 * knows. classify_cli_error lowercases ASCII letters, checks the authentication patterns before
 * the rate patterns, and returns the original text when neither matches. process_gone decides
 * whether a failed write is worth a restart and one more write.
 */
#include "session/error.hpp"

#include <array>

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

namespace korvel::session {

std::string SessionError::text() const {
  const std::string io_text = io ? io->text : std::string();
  switch (kind) {
    case SessionErrorKind::Spawn: return "failed to start the CLI: " + io_text;
    case SessionErrorKind::Io: return "CLI I/O failed: " + io_text;
    case SessionErrorKind::NotRunning: return "the CLI process is not running";
    case SessionErrorKind::TurnInProgress: return "a turn is already in progress";
    case SessionErrorKind::Launch:
      return "launch arguments could not be built: " +
             std::string(launch ? launch::to_string(*launch) : std::string_view());
  }
  // Reached only for a kind value outside the enumerators.
  return "the CLI process is not running";
}

namespace error {

namespace {

// "failed to authenticate" is how Claude Code reports a refused credential ("Failed to authenticate.
// API Error: 401 ..."); without it a signed-out Claude Code turn reached the page as raw text.
constexpr std::array<std::string_view, 8> kAuthPatterns = {
    "status 401",         "401 unauthorized",  "invalid api key",  "authentication required",
    "not authenticated",  "please run /login", "invalid_api_key",  "failed to authenticate"};

constexpr std::array<std::string_view, 6> kRatePatterns = {
    "status 429", "429 too many requests", "rate limit", "usage limit", "too many requests", "quota exceeded"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& patterns) {
  for (auto p : patterns)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string classify_cli_error(std::string_view text) {
  // Only A to Z are lowered and the original text is returned unmatched; "Rate limit hit, status
  // 401" gives "cli_auth_error", since authentication is checked first.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (contains_any(lower, kAuthPatterns)) return "cli_auth_error";
  if (contains_any(lower, kRatePatterns)) return "cli_rate_limited";
  return std::string(text);
}

bool process_gone(const runtime::IoError& e) {
  namespace errc = boost::system::errc;
  const auto& ec = e.code;
  // eof is compared as a Boost.Asio error, the rest as portable error conditions, so any platform
  // code equivalent to one of them also counts.
  return ec == errc::connection_reset || ec == errc::connection_aborted || ec == errc::not_connected ||
         ec == errc::broken_pipe || ec == boost::asio::error::eof;
}

}  // namespace error

}  // namespace korvel::session
