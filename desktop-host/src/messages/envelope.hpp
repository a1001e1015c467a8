// Envelope: one numbered event of a session as the host sends it to the shell on its one unbounded
// channel; HostEvent: a judged bridge event or one of the host's own end-of-turn events.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <boost/uuid/uuid.hpp>

#include "event/event.hpp"
#include "runtime/channel.hpp"

namespace korvel::messages {

struct HostEvent {
  // One judged event of the CLI's output, unchanged.
  struct Bridge {
    event::BridgeEvent event;
    bool operator==(const Bridge&) const = default;
  };
  // The turn was stopped by the lockdown policy: the kind's name ("native_tool", ...); no detail.
  struct Violation {
    std::string kind;
    bool operator==(const Violation&) const = default;
  };
  // The turn ended with this error code (its turn-done event's error).
  struct TurnError {
    std::string code;
    bool operator==(const TurnError&) const = default;
  };
  // The CLI's conversation can be resumed with this identifier.
  struct Resumable {
    std::string resume_id;
    bool operator==(const Resumable&) const = default;
  };

  std::variant<Bridge, Violation, TurnError, Resumable> value;
  bool operator==(const HostEvent&) const = default;
};

struct Envelope {
  boost::uuids::uuid session_id{};
  boost::uuids::uuid turn_id{};  // every envelope belongs to a turn
  std::uint64_t seq = 0;         // 1 for the session's first envelope, then one more each, never reset
  HostEvent event;
};

using EnvelopeSender = runtime::Sender<Envelope>;
using EnvelopeReceiver = runtime::Receiver<Envelope>;

}  // namespace korvel::messages
