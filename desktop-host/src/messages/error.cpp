/*
 * Turns each HostError kind into its display text, and lets boost::system::result throw a
 * std::runtime_error carrying that text when value() is called on an error result.
 */
#include "messages/error.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace korvel::messages {

std::string HostError::text() const {
  const std::string limit = std::to_string(kMaxMessageChars);
  switch (kind) {
    // A Session error with no SessionError stored yields an empty text.
    case HostErrorKind::Session: return session ? session->text() : std::string();
    case HostErrorKind::UnknownSession: return "unknown session";
    case HostErrorKind::EmptyMessage: return "message is empty";
    case HostErrorKind::MessageTooLong: return "message is longer than " + limit + " characters";
    case HostErrorKind::ContextTooLong: return "the editor context is longer than " + limit + " characters";
    case HostErrorKind::SessionClosed: return "the session is closed";
    case HostErrorKind::TurnInProgress: return "a turn is already in progress";
    case HostErrorKind::InvalidTools: return "the tool list is empty or malformed";
    // A Prepare error with no IoError stored still yields the prefix, ending in ": ".
    case HostErrorKind::Prepare: return "could not prepare the session: " + (io ? io->text : std::string());
  }
  // Reached only for a value outside the listed kinds.
  return "unknown session";
}

void throw_exception_from_error(const HostError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.text()), loc);
}

}  // namespace korvel::messages
