#include "cli/forward.hpp"

#include "cli/event_payload.hpp"

namespace korvel::cli {

runtime::Awaitable<void> forward_events_to(messages::EnvelopeReceiver envelopes, EmitFn emit) {
  for (;;) {
    std::optional<messages::Envelope> envelope = co_await envelopes.receive();
    if (!envelope) co_return;
    // No page listening is not a failure of ours: the envelope is simply gone.
    emit(kEventName, cli_event_payload(*envelope));
  }
}

// Returns the loop instead of awaiting it, so that the emitter holding the App is never a temporary
// of a co_await.
runtime::Awaitable<void> forward_events(messages::EnvelopeReceiver envelopes, shell::App app) {
  return forward_events_to(std::move(envelopes), [app = std::move(app)](std::string_view name, std::string payload) {
    app.emit(name, std::move(payload));
  });
}

}  // namespace korvel::cli
