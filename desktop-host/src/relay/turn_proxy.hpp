// The per-session gate between the loopback tool server and the tool relay: serves the session's
// tool list, admits calls only during a turn (at most 40 per turn), runs one call at a time and
// bounds each relayed call by the session's time-out.
//
// The end of a turn ends its call that still waits: nothing will answer it (the CLI gave up on it,
// the page dropped it), and it holds the session's one-call lock. The relay ends such a call on the
// call's own executor, where it has either registered its wait or ended.
//
// Invariants: shared by the session handle, its actor and the server's handler state; lives until the
// last of them lets go, so a call in progress keeps it alive after the session closed. `active_mu_`
// is held only to check and count, never across a wait; `exec_lock_` is held across the relay's wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/json/array.hpp>
#include <boost/uuid/uuid.hpp>

#include "proxy/handler.hpp"
#include "relay/relay.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/mutex.hpp"

namespace korvel::relay {

// The turn that currently admits calls.
struct ActiveTurn {
  boost::uuids::uuid turn_id{};
  std::uint64_t calls = 0;  // admitted during this turn, never above max_calls_per_turn
};

// The admitted call that has not yet had its reply, for the turn's end to reach.
struct AdmittedCall {
  boost::asio::any_io_executor executor;  // of the request that carries the call
  boost::uuids::uuid turn_id{};
};

class CallBound;

class TurnProxy final : public proxy::ProxyHandler {
  const boost::uuids::uuid session_id_;
  const boost::json::array tools_;         // as the page gave them, in its order
  std::once_flag tools_written_once_;
  std::string tools_written_;  // tools_ as the list reply's text, written at the first listing
  const std::set<std::string, std::less<>> tool_names_;  // the string "name" of each object entry
  const runtime::Duration timeout_;
  const std::shared_ptr<ToolRelay> relay_;

  mutable std::mutex active_mu_;  // guards active_ and admitted_
  std::optional<ActiveTurn> active_;
  std::optional<AdmittedCall> admitted_;  // set from admission to reply; one call at a time
  runtime::AsyncMutex exec_lock_;  // the right to run a call; FIFO
  const std::shared_ptr<CallBound> bound_;  // the time bound of the call that holds exec_lock_

 public:
  static constexpr std::uint64_t max_calls_per_turn = 40;
  static constexpr std::size_t max_arguments_bytes = 262'144;  // as compact JSON

  // Set by sign-out (store true, release); never cleared.
  std::atomic<bool> signed_out{false};

  static std::shared_ptr<TurnProxy> with_timeout(boost::uuids::uuid session_id, boost::json::array tools,
                                                 std::shared_ptr<ToolRelay> relay, runtime::Duration timeout);

  TurnProxy(boost::uuids::uuid session_id, boost::json::array tools, std::shared_ptr<ToolRelay> relay,
            runtime::Duration timeout);
  ~TurnProxy() override;
  TurnProxy(const TurnProxy&) = delete;
  TurnProxy& operator=(const TurnProxy&) = delete;

  // Opens the window in which calls are admitted, with a fresh count (replaces any active turn).
  void begin_turn(boost::uuids::uuid turn_id);
  // Closes the window; a call of the turn that still waits for its outcome ends at once.
  void end_turn();
  // A copy of the active turn, if any.
  std::optional<ActiveTurn> active_turn() const;

  boost::asio::awaitable<proxy::Reply> list_tools() override { return list_tools_reply(); }
  boost::asio::awaitable<proxy::Reply> call_tool(std::string body, proxy::Interrupt interrupt) override {
    return call_tool_reply(std::move(body), std::move(interrupt));
  }

  boost::asio::awaitable<proxy::Reply> list_tools_reply();
  // Runs on the request's strand (the relay's flags and the interrupt live there).
  boost::asio::awaitable<proxy::Reply> call_tool_reply(std::string body, proxy::Interrupt interrupt);

 private:
  // Admission of a tool call: the turn id if the call is admitted (and counted), else the refusal.
  // An admitted call stays in admitted_ until replied().
  std::optional<proxy::Reply> admit(const std::string& call_id, const boost::asio::any_io_executor& executor,
                                    boost::uuids::uuid& turn_id);
  void replied();
  // The relay's outcome, or nothing when timeout_ passes first. On a time-out `interrupt` gives the
  // relay's wait a terminal cancellation, and the relay has ended (its frame destroyed) before this
  // returns.
  boost::asio::awaitable<std::optional<ToolResult>> bounded(boost::asio::awaitable<ToolResult> relayed,
                                                            proxy::Interrupt interrupt);
};

}  // namespace korvel::relay
