// CliEventPayload: one host Envelope written as the compact JSON text of the page event "cli://event",
// directly as text in fixed key orders (no JSON tree is built).
#pragma once

#include <string>
#include <string_view>

#include "messages/envelope.hpp"

namespace korvel::cli {

// The page event every session envelope is emitted as.
inline constexpr std::string_view kEventName = "cli://event";

// {"sessionId":..,"turnId":..,"seq":..,"event":{"type":..,"data":..}}; absent optionals are null.
std::string cli_event_payload(const messages::Envelope& envelope);

// The "event" object alone (a HostEvent, and inside a "bridge" one its BridgeEvent).
void append_host_event(std::string& out, const messages::HostEvent& event);
void append_bridge_event(std::string& out, const event::BridgeEvent& event);

}  // namespace korvel::cli
