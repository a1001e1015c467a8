// Reading Claude Code's sign-in status object: only its top-level "loggedIn" counts.
#include "locate/auth.hpp"

#include <boost/json/basic_parser_impl.hpp>

namespace korvel::locate::auth {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

// A basic_parser handler that follows only the top-level "loggedIn" member; every other member
// is skipped whatever it holds. A second "loggedIn", or one that is no boolean, stops the parse.
struct LoggedInReader {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  std::size_t depth = 0;
  bool top_is_object = false;
  std::string key;
  bool value_is_logged_in = false;  // the next value at depth 1 belongs to "loggedIn"
  std::optional<bool> logged_in;

  // A value at depth 1 after the key "loggedIn" must be a boolean.
  bool scalar(error_code& ec) {
    if (depth == 1 && value_is_logged_in) return fail(ec);
    return true;
  }
  bool fail(error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }
  bool open(error_code& ec) {
    if (depth == 1 && value_is_logged_in) return fail(ec);
    ++depth;
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) {
    if (depth == 0) top_is_object = true;
    return open(ec);
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(error_code& ec) { return open(ec); }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    if (depth == 1) key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code& ec) {
    if (depth != 1) return true;
    key.append(s);
    value_is_logged_in = key == "loggedIn";
    key.clear();
    if (value_is_logged_in && logged_in) return fail(ec);  // named twice
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code& ec) { return scalar(ec); }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) { return scalar(ec); }
  bool on_double(double, std::string_view, error_code& ec) { return scalar(ec); }
  bool on_null(error_code& ec) { return scalar(ec); }
  bool on_bool(bool b, error_code&) {
    if (depth == 1 && value_is_logged_in) logged_in = b;
    return true;
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

AuthState classify_claude(std::optional<int> exit_code, std::string_view stdout_text) {
  if (!exit_code) return AuthState::Unknown;
  if (*exit_code != 0) return AuthState::LoggedOut;
  bj::parse_options po;
  po.max_depth = 127;
  bj::basic_parser<LoggedInReader> p(po);
  error_code ec;
  std::size_t used = p.write_some(false, stdout_text.data(), stdout_text.size(), ec);
  if (ec || !p.done() || !p.handler().top_is_object) return AuthState::Unknown;
  for (std::size_t i = used; i < stdout_text.size(); ++i)
    if (!is_json_space(stdout_text[i])) return AuthState::Unknown;
  const auto& logged_in = p.handler().logged_in;
  if (!logged_in) return AuthState::Unknown;
  return *logged_in ? AuthState::LoggedIn : AuthState::LoggedOut;
}

}  // namespace korvel::locate::auth
