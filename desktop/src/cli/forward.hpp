// cli::forward_events: the one task that takes every session Envelope off the host's channel and
// emits it to the page as "cli://event", in channel order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "messages/envelope.hpp"
#include "runtime/awaitable.hpp"
#include "shell/app.hpp"

namespace korvel::cli {

// Delivers one page event (name, JSON text). Failures are the emitter's own; the forwarder drops them.
using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

// Runs until the channel is closed and empty.
runtime::Awaitable<void> forward_events(messages::EnvelopeReceiver envelopes, shell::App app);
// The same loop over any emitter (the page's, or a test's).
runtime::Awaitable<void> forward_events_to(messages::EnvelopeReceiver envelopes, EmitFn emit);

}  // namespace korvel::cli
