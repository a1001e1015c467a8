#include "cli/forward.hpp"

#include "cli/event_payload.hpp"

namespace korvel::cli {

runtime::Awaitable<void> forward_events_to(envelope::EnvelopeReceiver envelopes, EmitFn emit) {
  for (;;) {
    std::optional<envelope::Envelope> envelope = co_await envelopes.receive();
    if (!envelope) co_return;
    // No page listening is not a failure of ours: the envelope is simply gone.
    emit(kEventName, cli_event_payload(*envelope));
  }
}

// Not a coroutine of its own: GCC 12 destroys some temporaries of a co_await expression twice, and
// a second destruction of the emitter would give back a reference to the App it never took.
runtime::Awaitable<void> forward_events(envelope::EnvelopeReceiver envelopes, shell::App app) {
  return forward_events_to(std::move(envelopes), [app = std::move(app)](std::string_view name, std::string payload) {
    app.emit(name, std::move(payload));
  });
}

}  // namespace korvel::cli
