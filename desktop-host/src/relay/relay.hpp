// The tool-call relay contract between a session's TurnProxy and whoever carries out the tools (the
// shell's WebviewRelay), and the two builders of the proxy's refusals.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include "proxy/handler.hpp"

namespace korvel::relay {

// One admitted tool call as handed to the relay.
struct ToolCall {
  boost::uuids::uuid session_id{};
  boost::uuids::uuid turn_id{};  // the turn that was active when the call was admitted
  std::string call_id;           // the sidecar's identifier, as received
  std::string name;
  std::string arguments;  // as received: its compact text, as json::append_value writes it
};

// The outcome of a relayed call.
struct ToolResult {
  boost::json::value result;
  bool ok = false;

  ToolResult() = default;
  ToolResult(boost::json::value r, bool success) : result(std::move(r)), ok(success) {}
  // The failed outcome {"error":{"code":<code>}}.
  static ToolResult error(std::string_view code);
};

// Carries out one tool call and reports its outcome.
class ToolRelay {
 public:
  virtual ~ToolRelay() = default;
  // Never fails: every failure is a ToolResult (normally ToolResult::error). Runs in the coroutine of
  // the request that carried the call, and may be resumed on any worker thread. The proxy abandons
  // the call when its time bound passes: what the awaitable then awaits gets a terminal cancellation,
  // and it must end promptly (a throw is fine), releasing whatever it registered.
  virtual boost::asio::awaitable<ToolResult> relay(ToolCall call) = 0;
  // The turn has ended and nothing waits for its calls any more: each of them that still waits
  // for its outcome ends at once, as a call whose answer can no longer come. Called on the executor
  // of the request that carries the turn's call, so that call has either registered what it waits
  // on or ended already. A relay whose calls wait on nothing outside themselves needs nothing here.
  virtual void end_turn_calls(const boost::uuids::uuid& turn_id) { (void)turn_id; }
};

// Reply with the given status and the body {"error":{"code":<code>}}.
proxy::Reply http_error(unsigned status, std::string_view code);
// Status 200 with {"call_id":<call_id>,"is_error":true,"result":{"error":{"code":<code>}}}.
proxy::Reply tool_error(std::string_view call_id, std::string_view code);

// {"error":{"code":<code>}} as a JSON value.
boost::json::value error_value(std::string_view code);

}  // namespace korvel::relay
