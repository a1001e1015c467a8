#include "cli/webview_relay.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "cli/pending_call_guard.hpp"
#include "common/json.hpp"

namespace korvel::cli {

std::string tool_call_payload(const relay::ToolCall& call) {
  std::string out;
  json::ObjectWriter w(out);
  w.raw("arguments", call.arguments)
      .string("callId", call.call_id)
      .string("name", call.name)
      .string("sessionId", boost::uuids::to_string(call.session_id))
      .string("turnId", boost::uuids::to_string(call.turn_id))
      .close();
  return out;
}

WebviewRelay::WebviewRelay(shell::App app, std::shared_ptr<PendingCalls> pending)
    : emit_([app](std::string_view event, std::string payload) {
        // The shell's emit reports nothing: a page that is not listening loses the event.
        app.emit(event, std::move(payload));
        return true;
      }),
      pending_(std::move(pending)) {}

WebviewRelay::WebviewRelay(Emit emit, std::shared_ptr<PendingCalls> pending)
    : emit_(std::move(emit)), pending_(std::move(pending)) {}

boost::asio::awaitable<relay::ToolResult> WebviewRelay::relay(relay::ToolCall call) {
  auto [sender, receiver] = runtime::oneshot<relay::ToolResult>();
  // The entry exists before the event leaves, so an immediate answer finds it.
  pending_->insert(PendingCalls::Key{call.turn_id, call.call_id}, std::move(sender));
  PendingCallGuard guard(call.turn_id, call.call_id, pending_);
  if (!emit_(kToolCallEvent, tool_call_payload(call))) co_return relay::ToolResult::error("mcp_unavailable");
  std::optional<relay::ToolResult> answer = co_await receiver.receive();
  // No value: the entry was replaced or removed without an answer.
  if (!answer) co_return relay::ToolResult::error("mcp_unavailable");
  co_return std::move(*answer);
}

void WebviewRelay::end_turn_calls(const boost::uuids::uuid& turn_id) { pending_->remove_turn(turn_id); }

shell::Outcome answer_tool_call(PendingCalls& pending, const boost::uuids::uuid& turn_id, std::string call_id,
                                bool ok, boost::json::value result) {
  auto resolved = pending.resolve(turn_id, call_id, ok, std::move(result));
  if (!resolved) return into_reply(resolved.error());
  return shell::Outcome::success("{}");
}

}  // namespace korvel::cli
