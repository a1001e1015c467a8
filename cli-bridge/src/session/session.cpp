#include "session/session.hpp"

#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/select.hpp"

namespace korvel::session {

Session::Session(provider::Provider provider, launch::LaunchSpec spec, runtime::Duration idle_timeout,
                 runtime::EnvList env, runtime::Duration interrupt_bound)
    : driver_(make_driver(provider, std::move(spec), std::move(env))),
      policy_(policy::Policy::for_provider(provider)),
      idle_timeout_(idle_timeout),
      interrupt_bound_(interrupt_bound),
      last_activity_(runtime::Clock::now()) {}

runtime::Awaitable<SessionResult> Session::send_turn(std::string text) {
  if (busy_) co_return SessionError::turn_in_progress();
  reap_idle();
  auto sent = co_await driver_->send_turn(std::move(text));
  if (!sent) co_return sent.error();
  busy_ = true;
  tripped_ = false;
  violation_.reset();
  drop_queue();
  last_activity_ = runtime::Clock::now();
  co_return SessionResult{};
}

runtime::Awaitable<std::optional<event::BridgeEvent>> Session::next_event() {
  if (!busy_) co_return std::nullopt;
  for (;;) {
    if (auto ev = ready_event()) co_return ev;
    std::optional<std::string> line;
    const bool stopping = stop_by_.has_value();
    if (!stopping) {
      line = co_await driver_->next_line();
    } else if (auto got = co_await runtime::timeout(driver_->next_line(), *stop_by_ - runtime::Clock::now())) {
      line = std::move(*got);
    }
    // From here to the next suspension nothing waits: the line is parsed, judged and queued.
    if (line) {
      handle_line(*line);
    } else if (stopping) {
      // The bound passed, or the output ended after the interrupt request: the stop ends the turn.
      stop_turn();
    } else {
      queue_.push_back(event::TurnDone{crash_reason()});
    }
    // Abandoned while waiting for the line: keep what was queued for the next call.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

std::optional<event::BridgeEvent> Session::ready_event() {
  if (!busy_) return std::nullopt;
  for (;;) {
    if (head_ < queue_.size()) {
      event::BridgeEvent ev = std::move(queue_[head_++]);
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
      if (std::holds_alternative<event::TurnDone>(ev)) {
        busy_ = false;
        stop_by_.reset();  // the one place a bound ends: with its turn
        last_activity_ = runtime::Clock::now();
        drop_queue();
      }
      return ev;
    }
    // Before any read, so unread output of a killed Codex process is discarded.
    if (driver_->take_interrupted()) {
      judge(event::TurnDone{std::string("interrupted")});
      continue;
    }
    // A flood of ready lines never waits, so the bound is looked at here too.
    if (stop_by_ && runtime::Clock::now() >= *stop_by_) {
      stop_turn();
      continue;
    }
    // The view lasts until the next call on the driver, and nothing here calls it before the line
    // is parsed.
    std::optional<std::string_view> line = driver_->try_next_line_view();
    if (!line) return std::nullopt;
    handle_line(*line);
  }
}

void Session::drop_queue() {
  std::vector<event::BridgeEvent>().swap(queue_);
  std::vector<event::BridgeEvent>().swap(line_events_);
  head_ = 0;
}

runtime::Awaitable<SessionResult> Session::interrupt() {
  if (!busy_ || stop_by_) co_return SessionResult{};
  auto asked = co_await driver_->interrupt();
  // A Codex interrupt has ended the turn already; Claude Code is given the bound to end it.
  if (asked && !driver_->interrupt_ends_turn()) stop_by_ = runtime::Clock::now() + interrupt_bound_;
  co_return asked;
}

void Session::handle_line(std::string_view line) noexcept {
  const std::size_t before = queue_.size();
  try {
    driver_->parse_line(line, line_events_);
    for (auto& ev : line_events_) judge(std::move(ev));
  } catch (const std::bad_alloc&) {  // no memory for the line's events
    // A trip's turn-done event is the turn's end and stays; anything else of this line is dropped.
    if (!tripped_) queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(before), queue_.end());
  }
}

void Session::stop_turn() {
  if (!busy_) return;
  driver_->terminate();
  judge(event::TurnDone{std::string("interrupted")});
}

bool Session::reap_idle() {
  if (busy_) return false;
  if (runtime::Clock::now() - last_activity_ < idle_timeout_) return false;
  if (!driver_->running()) return false;
  driver_->terminate();
  return true;
}

void Session::judge(event::BridgeEvent ev) {
  if (tripped_) return;
  if (auto v = policy_.observe(ev)) {
    driver_->terminate();
    tripped_ = true;
    violation_ = std::move(v);
    const bool init = std::holds_alternative<event::Init>(ev);
    queue_.push_back(event::TurnDone{std::string(init ? "lockdown_failed" : "turn_aborted_policy")});
    return;
  }
  if (auto* done = std::get_if<event::TurnDone>(&ev); done && done->error) {
    queue_.push_back(event::TurnDone{error::classify_cli_error(*done->error)});
    return;
  }
  queue_.push_back(std::move(ev));
}

std::string Session::crash_reason() const {
  std::string cls = error::classify_cli_error(driver_->stderr_tail());
  if (cls == "cli_auth_error" || cls == "cli_rate_limited") return cls;
  return "cli_crashed";
}

std::optional<policy::Violation> Session::take_violation() {
  auto v = std::move(violation_);
  violation_.reset();
  return v;
}

}  // namespace korvel::session
