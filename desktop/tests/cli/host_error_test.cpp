/*
 * Checks that turning a host error into a command error picks the expected code for each case and
 * always carries the host error's own text as the message.
 */
#include <gtest/gtest.h>

#include "cli/error.hpp"

using korvel::cli::CommandError;
using korvel::messages::HostError;
using korvel::messages::HostErrorKind;

TEST(FromHostError, CodesAndTexts) {
  struct Case {
    HostError error;
    // Some kinds share a code: MessageTooLong and ContextTooLong both give message_too_long, and
    // UnknownSession and SessionClosed both give session_closed.
    std::string code, message;
  } cases[] = {
      {HostError::from_session(korvel::session::SessionError::turn_in_progress()), "turn_in_progress", ""},
      {HostError::from_session(korvel::session::SessionError::not_running()), "cli_crashed", ""},
      {HostError::of(HostErrorKind::UnknownSession), "session_closed", "unknown session"},
      {HostError::of(HostErrorKind::EmptyMessage), "empty_message", "message is empty"},
      {HostError::of(HostErrorKind::MessageTooLong), "message_too_long", "message is longer than 200000 characters"},
      {HostError::of(HostErrorKind::ContextTooLong), "message_too_long",
       "the editor context is longer than 200000 characters"},
      {HostError::of(HostErrorKind::SessionClosed), "session_closed", "the session is closed"},
      {HostError::of(HostErrorKind::TurnInProgress), "turn_in_progress", "a turn is already in progress"},
      {HostError::of(HostErrorKind::InvalidTools), "invalid_arguments", "the tool list is empty or malformed"},
  };
  for (const auto& c : cases) {
    auto e = CommandError::from_host_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.error.text();
    EXPECT_EQ(e.message, c.error.text());
    // An empty expected text checks only the code and the copied text, as for the two cases built
    // from session errors.
    if (!c.message.empty()) {
      EXPECT_EQ(e.message, c.message);
    }
  }
}
