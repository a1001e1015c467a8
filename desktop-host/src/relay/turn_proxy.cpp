#include "relay/turn_proxy.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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

}  // namespace

// The relay of one call under its bound. The relay runs in the request's own coroutine; on a
// time-out the request's interrupt cancels what the relay awaits. Its flags are touched on the
// request's executor only.
struct Race {
  proxy::Interrupt interrupt;
  bool ended = false;      // the relay has ended
  bool timed_out = false;  // the bound passed first

  explicit Race(proxy::Interrupt i) : interrupt(std::move(i)) {}
};

// The bound of the call being relayed, kept on one timer that lives as long as the proxy: arming
// and disarming only record the deadline, and the timer moves only when a deadline comes before the
// wait under way (a wait that wakes early waits again). Calls run one at a time, so one deadline is
// enough, and a call that answers in time costs no timer operation.
class CallBound : public std::enable_shared_from_this<CallBound> {
  std::mutex mu_;  // guards everything below
  std::optional<asio::steady_timer> timer_;  // made on the first call's executor
  runtime::Clock::time_point deadline_ = runtime::Clock::time_point::max();  // max while disarmed
  runtime::Clock::time_point expiry_ = runtime::Clock::time_point::max();    // of the wait under way
  std::uint64_t wait_ = 0;  // which wait a waking timer belongs to
  std::shared_ptr<Race> race_;  // the call being relayed
  bool closed_ = false;

 public:
  void arm(runtime::Clock::time_point deadline, std::shared_ptr<Race> race) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!timer_) timer_.emplace(race->interrupt.executor());
    race_ = std::move(race);
    deadline_ = deadline;
    if (deadline < expiry_) wait(deadline);
  }
  void disarm() {
    std::lock_guard lock(mu_);
    deadline_ = runtime::Clock::time_point::max();
    race_.reset();
  }
  // For the proxy's end: the timer lets go of this object.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    deadline_ = runtime::Clock::time_point::max();
    race_.reset();
    ++wait_;
    if (timer_) timer_->cancel();
  }

 private:
  // Under mu_. A wait that this one replaces wakes as cancelled and is ignored.
  void wait(runtime::Clock::time_point at) {
    expiry_ = at;
    timer_->expires_at(at);
    timer_->async_wait([self = shared_from_this(), wait = ++wait_](boost::system::error_code) { self->woken(wait); });
  }
  void woken(std::uint64_t wait_number) {
    std::shared_ptr<Race> expired;
    {
      std::lock_guard lock(mu_);
      if (wait_number != wait_ || closed_) return;
      expiry_ = runtime::Clock::time_point::max();
      if (deadline_ == runtime::Clock::time_point::max()) return;
      if (runtime::Clock::now() < deadline_) return wait(deadline_);
      deadline_ = runtime::Clock::time_point::max();
      expired = std::move(race_);
    }
    asio::dispatch(expired->interrupt.executor(), [expired] {
      if (expired->ended) return;
      expired->timed_out = true;
      expired->interrupt();
    });
  }
};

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
      relay_(std::move(relay)),
      bound_(std::make_shared<CallBound>()) {}

TurnProxy::~TurnProxy() { bound_->close(); }

asio::awaitable<std::optional<ToolResult>> TurnProxy::bounded(asio::awaitable<ToolResult> relayed,
                                                              proxy::Interrupt interrupt) {
  auto race = std::make_shared<Race>(std::move(interrupt));
  bound_->arm(runtime::Clock::now() + timeout_, race);
  std::optional<ToolResult> result;
  std::exception_ptr error;
  try {
    result.emplace(co_await std::move(relayed));
  } catch (...) {
    error = std::current_exception();  // the interrupt's cancellation, or the relay's own failure
  }
  race->ended = true;
  bound_->disarm();
  // What the relay or the interrupt left in the coroutine's cancellation state must not reach the
  // request's later waits.
  co_await asio::this_coro::reset_cancellation_state();
  if (race->timed_out) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return result;
}

void TurnProxy::begin_turn(boost::uuids::uuid turn_id) {
  std::lock_guard lock(active_mu_);
  active_ = ActiveTurn{turn_id, 0};
}

void TurnProxy::end_turn() {
  std::optional<AdmittedCall> call;
  {
    std::lock_guard lock(active_mu_);
    active_.reset();
    call = std::exchange(admitted_, std::nullopt);
  }
  if (!call) return;
  // On the call's executor the call is not between its admission and its wait: it has registered
  // with the relay what it waits on, or it has ended.
  asio::post(call->executor, [relay = relay_, turn_id = call->turn_id] { relay->end_turn_calls(turn_id); });
}

std::optional<ActiveTurn> TurnProxy::active_turn() const {
  std::lock_guard lock(active_mu_);
  return active_;
}

asio::awaitable<proxy::Reply> TurnProxy::list_tools_reply() {
  if (signed_out.load(std::memory_order_acquire)) co_return http_error(401, "signed_out");
  // The list never changes: it is written once and its text served to every listing.
  std::call_once(tools_written_once_, [this] { tools_written_ = json::to_text(bj::value(tools_)); });
  co_return proxy::Reply::text(tools_written_, 200);
}

std::optional<proxy::Reply> TurnProxy::admit(const std::string& call_id, const asio::any_io_executor& executor,
                                             boost::uuids::uuid& turn_id) {
  std::lock_guard lock(active_mu_);
  if (!active_) return http_error(409, "no_active_turn");
  if (active_->calls >= max_calls_per_turn) return tool_error(call_id, "tool_execution_limit");
  ++active_->calls;
  turn_id = active_->turn_id;
  admitted_ = AdmittedCall{executor, turn_id};
  return std::nullopt;
}

void TurnProxy::replied() {
  // The caller holds exec_lock_: admitted_ is its own call's, or empty once end_turn took it.
  std::lock_guard lock(active_mu_);
  admitted_.reset();
}

asio::awaitable<proxy::Reply> TurnProxy::call_tool_reply(std::string body, proxy::Interrupt interrupt) {
  std::optional<ShimCall> shim = ShimCall::read(body);
  if (!shim) co_return http_error(400, "invalid_request");

  auto exec = co_await exec_lock_.lock();  // held until the reply is made, on every path
  boost::uuids::uuid turn_id{};
  if (auto refusal = admit(shim->call_id, interrupt.executor(), turn_id)) co_return std::move(*refusal);
  struct Replied {
    TurnProxy& proxy;
    ~Replied() { proxy.replied(); }
  } replied{*this};  // before exec_lock_ is released, on every path
  if (signed_out.load(std::memory_order_acquire)) co_return tool_error(shim->call_id, "signed_out");
  if (!tool_names_.contains(shim->name)) co_return tool_error(shim->call_id, "not_found");
  if (shim->arguments.size() > max_arguments_bytes)
    co_return tool_error(shim->call_id, "invalid_arguments");

  ToolCall call;
  call.session_id = session_id_;
  call.turn_id = turn_id;
  call.call_id = shim->call_id;
  call.name = std::move(shim->name);
  call.arguments = std::move(shim->arguments);
  // The bound starts only now, after the wait for exec_lock and the checks.
  std::optional<ToolResult> outcome = co_await bounded(relay_->relay(std::move(call)), std::move(interrupt));
  if (!outcome) co_return tool_error(shim->call_id, "tool_timeout");

  std::string reply;
  json::ObjectWriter(reply)
      .string("call_id", shim->call_id)
      .boolean("is_error", !outcome->ok)
      .value("result", outcome->result)
      .close();
  co_return proxy::Reply::text(std::move(reply), 200);
}

}  // namespace korvel::relay
