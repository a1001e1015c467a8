// Reading Claude Code's sign-in status object: only its top-level "loggedIn" counts.
#include "locate/auth.hpp"

#include "common/json_scan.hpp"

namespace korvel::locate::auth {

namespace {

namespace scan = json::scan;

// Follows only the top-level "loggedIn" member; every other member is skipped whatever it holds.
// A second "loggedIn", or one that is no boolean, stops the scan.
class LoggedInReader : public scan::Scanner<LoggedInReader> {
  bool value_is_logged_in_ = false;  // the next value at depth 1 belongs to "loggedIn"

  static bool fail(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

 public:
  bool top_is_object = false;
  std::optional<bool> logged_in;

  bool key(std::string_view k, error_code& ec) {
    if (depth() != 1) return true;
    value_is_logged_in_ = k == "loggedIn";
    if (value_is_logged_in_ && logged_in) return fail(ec);  // named twice
    return true;
  }

  bool value(scan::Kind kind, error_code& ec) {
    if (depth() == 0) top_is_object = kind == scan::Kind::object;
    if (depth() != 1 || !value_is_logged_in_) return true;
    if (kind != scan::Kind::true_ && kind != scan::Kind::false_) return fail(ec);
    logged_in = kind == scan::Kind::true_;
    return true;
  }
};

}  // namespace

AuthState classify_claude(std::optional<int> exit_code, std::string_view stdout_text) {
  if (!exit_code) return AuthState::Unknown;
  if (*exit_code != 0) return AuthState::LoggedOut;
  auto scanned = scan::run(stdout_text, LoggedInReader{});
  if (!scanned.whole || !scanned.handler.top_is_object) return AuthState::Unknown;
  const auto& logged_in = scanned.handler.logged_in;
  if (!logged_in) return AuthState::Unknown;
  return *logged_in ? AuthState::LoggedIn : AuthState::LoggedOut;
}

}  // namespace korvel::locate::auth
