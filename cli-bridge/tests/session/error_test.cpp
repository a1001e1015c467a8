// Error classes of CLI texts, the session errors' texts, and the drivers' fixed input lines.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include "session/claude.hpp"
#include "session/error.hpp"

namespace korvel::session {
namespace {

// Each case runs a CLI text through classify_cli_error, ignoring ASCII letter case. Authentication
// patterns beat rate-limit ones, so "rate limit after status 401" is an auth error. Text that
// matches neither class comes back unchanged.
TEST(ClassifyCliError, PatternTable) {
  struct Case {
    const char* text;
    // Either a class name or, when no pattern should match, the input text itself.
    const char* expected;
  };
  // Near-misses such as "status 4O1" (a letter O) and "ratelimit" (no space) must stay
  // unclassified, so the patterns need the exact digits and spacing.
  const Case cases[] = {
      {"HTTP status 401", "cli_auth_error"},
      {"401 Unauthorized", "cli_auth_error"},
      {"Invalid API key provided", "cli_auth_error"},
      {"Authentication required", "cli_auth_error"},
      {"You are NOT AUTHENTICATED", "cli_auth_error"},
      {"Please run /login first", "cli_auth_error"},
      {"error: invalid_api_key", "cli_auth_error"},
      {"Failed to authenticate. API Error: 401 fake 401", "cli_auth_error"},
      {"status 429", "cli_rate_limited"},
      {"429 Too Many Requests", "cli_rate_limited"},
      {"Rate limit hit", "cli_rate_limited"},
      {"USAGE LIMIT reached", "cli_rate_limited"},
      {"too many requests", "cli_rate_limited"},
      {"Monthly QUOTA EXCEEDED", "cli_rate_limited"},
      // Both kinds: authentication wins.
      {"rate limit after status 401", "cli_auth_error"},
      // Neither: the text as it came, letter case kept.
      {"Something Else Broke", "Something Else Broke"},
      {"", ""},
      {"status 4O1", "status 4O1"},
      {"ratelimit", "ratelimit"},
      // Only ASCII letters are lower-cased; other bytes stay as they are.
      {"Ünauthorized STATUS 401", "cli_auth_error"},
      {"\xC3\x9C 429 TOO MANY REQUESTS", "cli_rate_limited"},
  };
  // Streaming c.text names the failing case in the gtest output, since the loop alone would not
  // show which one broke.
  for (const auto& c : cases) EXPECT_EQ(error::classify_cli_error(c.text), c.expected) << c.text;
}

TEST(SessionErrorText, FixedTexts) {
  // with_text supplies the message that io_failed appends after its prefix. The from call below
  // takes only the code, so spawn's expectation reuses missing.text rather than a fixed string.
  auto pipe = runtime::IoError::with_text(make_error_code(boost::system::errc::broken_pipe), "child stdin is closed");
  auto missing = runtime::IoError::from(make_error_code(boost::system::errc::no_such_file_or_directory));
  EXPECT_EQ(SessionError::spawn(missing).text(), "failed to start the CLI: " + missing.text);
  EXPECT_EQ(SessionError::io_failed(pipe).text(), "CLI I/O failed: child stdin is closed");
  EXPECT_EQ(SessionError::not_running().text(), "the CLI process is not running");
  EXPECT_EQ(SessionError::turn_in_progress().text(), "a turn is already in progress");
  EXPECT_EQ(SessionError::launch_failed(launch::LaunchError::InvalidSessionId).text(),
            "launch arguments could not be built: invalid session id");
}

// process_gone is true for codes meaning the other end is closed and false for local failures such
// as a full disk or a generic I/O error.
TEST(ProcessGone, WriteErrorsThatMeanTheCliHasGone) {
  namespace errc = boost::system::errc;
  // Each code is wrapped with IoError::from, so process_gone sees the same type a failed write
  // reports.
  auto err = [](boost::system::error_code ec) { return runtime::IoError::from(ec); };
  EXPECT_TRUE(error::process_gone(err(make_error_code(errc::broken_pipe))));
  EXPECT_TRUE(error::process_gone(err(make_error_code(errc::connection_reset))));
  EXPECT_TRUE(error::process_gone(err(make_error_code(errc::connection_aborted))));
  EXPECT_TRUE(error::process_gone(err(make_error_code(errc::not_connected))));
  // Asio's eof has its own error category, unlike the errc codes above, yet it still counts as the
  // CLI having gone.
  EXPECT_TRUE(error::process_gone(err(boost::asio::error::eof)));
  // The system's own EPIPE, as a failed write reports it.
  EXPECT_TRUE(error::process_gone(err(boost::system::error_code(EPIPE, boost::system::system_category()))));
  EXPECT_FALSE(error::process_gone(err(make_error_code(errc::no_space_on_device))));
  EXPECT_FALSE(error::process_gone(err(make_error_code(errc::io_error))));
}

TEST(ClaudeInputLines, ExactText) {
  EXPECT_EQ(ClaudeDriver::user_line("hi \"there\"\n\\ \x01"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi \\\"there\\\"\\n\\\\ \\u0001\"}}");
  // The request id is "req_int_" followed by the counter in decimal.
  EXPECT_EQ(ClaudeDriver::interrupt_line(0),
            R"({"type":"control_request","request_id":"req_int_0","request":{"subtype":"interrupt"}})");
  // The largest 64-bit value, so the id must carry the full unsigned number with no truncation or
  // sign.
  EXPECT_EQ(ClaudeDriver::interrupt_line(18446744073709551615u),
            R"({"type":"control_request","request_id":"req_int_18446744073709551615","request":{"subtype":"interrupt"}})");
}

}  // namespace
}  // namespace korvel::session
