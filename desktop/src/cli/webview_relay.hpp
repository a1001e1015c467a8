// WebviewRelay: the host's ToolRelay that hands each admitted tool call to the page as
// "cli://tool-call" and waits, without a bound of its own, for the page's cli_tool_result.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/pending_calls.hpp"
#include "relay/relay.hpp"
#include "shell/app.hpp"

namespace korvel::cli {

inline constexpr std::string_view kToolCallEvent = "cli://tool-call";

// ToolCallPayload: {"arguments","callId","name","sessionId","turnId"} in that order, compact.
std::string tool_call_payload(const relay::ToolCall& call);

class WebviewRelay : public relay::ToolRelay {
 public:
  // Emits one page event; false when it could not be delivered.
  using Emit = std::function<bool(std::string_view event, std::string payload_json)>;

  WebviewRelay(shell::App app, std::shared_ptr<PendingCalls> pending);
  WebviewRelay(Emit emit, std::shared_ptr<PendingCalls> pending);

  boost::asio::awaitable<relay::ToolResult> relay(relay::ToolCall call) override;
  // The turn's calls that wait for the page leave PendingCalls and end with "mcp_unavailable"; a
  // later answer to one of them is stale.
  void end_turn_calls(const boost::uuids::uuid& turn_id) override;

 private:
  Emit emit_;
  std::shared_ptr<PendingCalls> pending_;
};

// What the page command cli_tool_result does: hands the page's answer to the waiting call; {} or
// "stale_call".
shell::Outcome answer_tool_call(PendingCalls& pending, const boost::uuids::uuid& turn_id, std::string call_id,
                                bool ok, boost::json::value result);
}  // namespace korvel::cli
