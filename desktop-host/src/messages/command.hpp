// SessionCommand: what the page commands put on a session actor's command channel (bounded, capacity
// 8, many senders, the actor the only receiver): start a turn, interrupt it, or close the session.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include <boost/system/result.hpp>
#include <boost/uuid/uuid.hpp>

#include "messages/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace korvel::messages {

// The actor's answer to a Send: the new turn's identifier, or why no turn started.
using TurnReply = boost::system::result<boost::uuids::uuid, HostError>;

// Capacity of every session's command channel.
inline constexpr std::size_t kCommandCapacity = 8;

struct SessionCommand {
  // Start a turn with this user message. The actor answers on `reply` once the message has been
  // delivered to the CLI (or failed to be); a dropped receiver does not stop the turn.
  struct Send {
    std::string text;
    std::string context;  // the editor context, possibly empty
    runtime::OneshotSender<TurnReply> reply;
  };
  // Stop the running turn; ignored while idle.
  struct Interrupt {};
  // End the session, deleting its CLI history when the flag is set (and history roots are known).
  struct Close {
    bool delete_history = false;
  };

  std::variant<Send, Interrupt, Close> value;
};

using CommandSender = runtime::Sender<SessionCommand>;
using CommandReceiver = runtime::Receiver<SessionCommand>;

}  // namespace korvel::messages
