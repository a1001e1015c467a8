#include "relay/turn_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/json.hpp"
#include "relay/shim_call.hpp"

namespace korvel::relay {

namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

std::set<std::string, std::less<>> names_of(const bj::array& tools) {
  std::set<std::string, std::less<>> names;
  for (const auto& t : tools)
    if (const auto* o = t.if_object())
      if (auto name = json::string_member(*o, "name")) names.emplace(*name);
  return names;
}

// The relay's outcome, or nothing when `bound` passes first. On a time-out the relay's wait gets a
// terminal cancellation and has ended (its frame destroyed) before this returns.
asio::awaitable<std::optional<ToolResult>> bounded(asio::awaitable<ToolResult> relayed, runtime::Duration bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  // The timer's wait ends cancelled on every call that answers in time: as a value, not a thrown error.
  auto first = co_await (std::move(relayed) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace

std::shared_ptr<TurnProxy> TurnProxy::with_timeout(boost::uuids::uuid session_id, bj::array tools,
                                                   std::shared_ptr<ToolRelay> relay, runtime::Duration timeout) {
  return std::make_shared<TurnProxy>(session_id, std::move(tools), std::move(relay), timeout);
}

TurnProxy::TurnProxy(boost::uuids::uuid session_id, bj::array tools, std::shared_ptr<ToolRelay> relay,
                     runtime::Duration timeout)
    : session_id_(session_id),
      tools_(std::move(tools)),
      tool_names_(names_of(tools_)),
      timeout_(timeout),
      relay_(std::move(relay)) {}

void TurnProxy::begin_turn(boost::uuids::uuid turn_id) {
  std::lock_guard lock(active_mu_);
  active_ = ActiveTurn{turn_id, 0};
}

void TurnProxy::end_turn() {
  std::lock_guard lock(active_mu_);
  active_.reset();
}

std::optional<ActiveTurn> TurnProxy::active_turn() const {
  std::lock_guard lock(active_mu_);
  return active_;
}

asio::awaitable<proxy::Reply> TurnProxy::list_tools_reply() {
  if (signed_out.load(std::memory_order_acquire)) co_return http_error(401, "signed_out");
  co_return proxy::Reply(bj::value(tools_), 200);
}

std::optional<proxy::Reply> TurnProxy::admit(const std::string& call_id, boost::uuids::uuid& turn_id) {
  std::lock_guard lock(active_mu_);
  if (!active_) return http_error(409, "no_active_turn");
  if (active_->calls >= max_calls_per_turn) return tool_error(call_id, "tool_execution_limit");
  ++active_->calls;
  turn_id = active_->turn_id;
  return std::nullopt;
}

asio::awaitable<proxy::Reply> TurnProxy::call_tool_reply(std::string body) {
  std::optional<ShimCall> shim = ShimCall::read(body);
  if (!shim) co_return http_error(400, "invalid_request");

  auto exec = co_await exec_lock_.lock();  // held until the reply is made, on every path
  boost::uuids::uuid turn_id{};
  if (auto refusal = admit(shim->call_id, turn_id)) co_return std::move(*refusal);
  if (signed_out.load(std::memory_order_acquire)) co_return tool_error(shim->call_id, "signed_out");
  if (!tool_names_.contains(shim->name)) co_return tool_error(shim->call_id, "not_found");
  // Measured while the body was read: the compact text is never written just to be counted.
  if (shim->arguments_size > max_arguments_bytes)
    co_return tool_error(shim->call_id, "invalid_arguments");

  ToolCall call;
  call.session_id = session_id_;
  call.turn_id = turn_id;
  call.call_id = shim->call_id;
  call.name = std::move(shim->name);
  call.arguments = std::move(shim->arguments);
  // The bound starts only now, after the wait for exec_lock and the checks.
  std::optional<ToolResult> outcome = co_await bounded(relay_->relay(std::move(call)), timeout_);
  if (!outcome) co_return tool_error(shim->call_id, "tool_timeout");

  bj::object reply;
  reply["call_id"] = shim->call_id;
  reply["is_error"] = !outcome->ok;
  reply["result"] = std::move(outcome->result);
  co_return proxy::Reply(std::move(reply), 200);
}

}  // namespace korvel::relay
