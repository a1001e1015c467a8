#include "host/actor.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include "launch/message.hpp"
#include "policy/policy.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace korvel::host {

namespace {

using messages::HostError;
using messages::HostEvent;
using messages::SessionCommand;

// How many events a run handles in a row before it lets other work on its thread go first.
constexpr unsigned kEventsPerYield = 64;

// What guarded() saw: the operation's value if it finished, and what came meanwhile.
template <class T>
struct Guarded {
  std::optional<T> value;
  Actor::Came came;
};

void refuse(SessionCommand::Send& send) { (void)send.reply.send(HostError::of(messages::HostErrorKind::TurnInProgress)); }

Actor::Came came_of(std::optional<SessionCommand> received) {
  if (!received) return Actor::ChannelClosed{};
  return std::move(*received);
}

// Runs `make()`, an operation on the session (a write to the CLI), as a task of its own on the actor's
// strand while the actor goes on taking commands: a Send is refused at once, and the first other
// command (Interrupt, Close, the closed channel) cuts the operation, which has ended when this
// returns. A command that came just as the operation finished is returned together with its value.
template <class F, class T = typename std::invoke_result_t<F>::value_type>
runtime::Awaitable<Guarded<T>> guarded(F make, messages::CommandReceiver& commands) {
  const runtime::Executor ex = co_await boost::asio::this_coro::executor;
  auto task = runtime::spawn_task(ex, std::move(make));
  Actor::Came came;
  std::exception_ptr aborted;  // the actor's own task was aborted (program exit)
  try {
    for (;;) {
      auto both = co_await runtime::select(task.wait(), commands.receive());
      if (!both.second) break;
      std::optional<SessionCommand>& got = *both.second;
      if (got && std::holds_alternative<SessionCommand::Send>(got->value)) {
        refuse(std::get<SessionCommand::Send>(got->value));
        if (both.first) break;
        continue;
      }
      came = came_of(std::move(got));
      break;
    }
  } catch (...) {
    aborted = std::current_exception();
  }
  if (!task.is_finished()) {
    // The operation uses the session: it has to end before anything else touches it.
    task.abort();
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await task.wait();
  }
  if (aborted) std::rethrow_exception(aborted);
  co_return Guarded<T>{task.take_result(), std::move(came)};
}

// A delivery that ended without a value of its own (it threw): reported as a failed write.
session::SessionError delivery_failed() {
  return session::SessionError::io_failed(runtime::IoError::with_text(
      boost::system::errc::make_error_code(boost::system::errc::io_error), "the message could not be written"));
}

// Deletes the session's history on the blocking pool when there is a run time to lend one. The job
// captures only a pointer: the caller waits for it.
runtime::Awaitable<void> delete_session_history(provider::Provider provider, const HistoryContext& h) {
  const HistoryContext* ctx = &h;
  auto work = [provider, ctx] {
    (void)history::delete_history(provider, ctx->roots, ctx->work_base, ctx->session_dir);
  };
  if (auto* rt = runtime::Runtime::current()) {
    co_await runtime::run_blocking(rt->blocking_executor(), work);
  } else {
    work();
  }
}

}  // namespace

runtime::Duration reap_interval(runtime::Duration idle_timeout) {
  return std::max<runtime::Duration>(idle_timeout / 2, std::chrono::milliseconds(10));
}

boost::uuids::uuid new_uuid() {
  thread_local boost::uuids::random_generator generate;
  return generate();
}

Actor::Actor(Parts p)
    : events_(std::move(p.events)),
      workdir_(std::move(p.workdir)),
      proxy_(std::move(p.proxy)),
      server_(std::move(p.server)),
      session_(std::move(p.session)),
      run_dir_(std::move(p.run_dir).native()),
      // Only a Codex session's first message carries the instructions.
      preamble_(p.provider == provider::Provider::Codex ? std::move(p.preamble) : std::string()),
      history_roots_(std::move(p.history_roots)),
      reap_interval_(p.reap_interval),
      session_id_(p.session_id),
      provider_(p.provider) {}

Actor::~Actor() {
  session_.terminate();
  std::error_code ec;
  std::filesystem::remove_all(run_dir_, ec);
}

void Actor::emit(const boost::uuids::uuid& turn_id, HostEvent event) {
  ++seq_;
  messages::Envelope envelope{session_id_, turn_id, seq_, std::move(event)};
  if (holding_) {
    pending_.push_back(std::move(envelope));
    return;
  }
  flush();  // anything held back goes first
  (void)events_.try_send(std::move(envelope));
}

void Actor::flush() noexcept {
  if (pending_.empty()) return;
  try {
    (void)events_.try_send_all(pending_);
  } catch (const std::bad_alloc&) {
    // No memory to queue them: dropped, as an envelope that cannot be passed on is.
  }
  pending_.clear();  // what a gone receiver refused is dropped too
}

void Actor::finish_turn(const boost::uuids::uuid& turn_id, const event::TurnDone& done) {
  proxy_->end_turn();
  if (auto violation = session_.take_violation()) {
    emit(turn_id, HostEvent{HostEvent::Violation{std::string(policy::kind_name(violation->kind))}});
  }
  const auto& resume = session_.resume_id();
  if (resume && resume != last_resume_id_) {
    last_resume_id_ = resume;
    emit(turn_id, HostEvent{HostEvent::Resumable{*resume}});
  }
  if (done.error) emit(turn_id, HostEvent{HostEvent::TurnError{*done.error}});
}

bool Actor::idle_without_deadline() {
  // A deadline beyond the clock's range means no deadline at all; without a running CLI there is
  // nothing to stop, and the wait holds no timer (a quiet session costs only its receive).
  return reap_interval_ > runtime::Clock::time_point::max() - runtime::Clock::now() ||
         !session_.cli_running();
}

runtime::Awaitable<Actor::Came> Actor::start_turn(SessionCommand::Send send, messages::CommandReceiver& commands) {
  const bool codex = provider_ == provider::Provider::Codex;
  std::string message = launch::message::turn_message(codex, first_turn_, preamble_, send.context, send.text);
  const boost::uuids::uuid turn_id = new_uuid();
  // Calls of the turn are admitted before the CLI has its message.
  proxy_->begin_turn(turn_id);
  auto deliver = [this, message = std::move(message)]() mutable { return session_.send_turn(std::move(message)); };
  auto delivery = co_await guarded(std::move(deliver), commands);
  const bool cut = !std::holds_alternative<NothingCame>(delivery.came);
  if (delivery.value && *delivery.value) {
    first_turn_ = false;
    std::string().swap(preamble_);  // only a first turn carries it
    (void)send.reply.send(turn_id);
    turn_ = turn_id;
  } else if (!delivery.value) {
    // Cut (or broken off): whatever part of the message the CLI has is of no use to it.
    session_.terminate();
    const auto* cut_by = std::get_if<SessionCommand>(&delivery.came);
    if (cut_by && std::holds_alternative<SessionCommand::Interrupt>(cut_by->value)) {
      // The page asked to stop this turn: it ends at once, as any interrupted turn does.
      (void)send.reply.send(turn_id);
      event::TurnDone done{std::string("interrupted")};
      emit(turn_id, HostEvent{HostEvent::Bridge{done}});
      finish_turn(turn_id, done);
      co_return NothingCame{};
    }
    proxy_->end_turn();
    // Cut by a Close or the channel's end, the Send goes unanswered (its reply is dropped).
    if (!cut) (void)send.reply.send(HostError::from_session(delivery_failed()));
  } else {
    proxy_->end_turn();
    (void)send.reply.send(HostError::from_session(delivery.value->error()));
  }
  co_return std::move(delivery.came);
}

runtime::Awaitable<Actor::Came> Actor::interrupt_turn(messages::CommandReceiver& commands) {
  // A failed write is of no consequence: the turn goes on.
  auto ask = [this] { return runtime::timeout(session_.interrupt(), kInterruptWriteLimit); };
  auto asked = co_await guarded(std::move(ask), commands);
  const bool taken = asked.value && *asked.value;
  if (taken) co_return std::move(asked.came);
  session_.stop_turn();
  // The stopped turn already ends as interrupted: a further Interrupt has nothing left to ask.
  const auto* command = std::get_if<SessionCommand>(&asked.came);
  if (command && std::holds_alternative<SessionCommand::Interrupt>(command->value)) co_return NothingCame{};
  co_return std::move(asked.came);
}

void Actor::on_event(std::optional<event::BridgeEvent> event) noexcept {
  const boost::uuids::uuid turn_id = *turn_;
  if (!event) {
    // The session reports no turn in progress: the turn is over without further events.
    proxy_->end_turn();
    turn_.reset();
    return;
  }
  const bool ends = std::holds_alternative<event::TurnDone>(*event);
  try {
    std::optional<event::TurnDone> done;
    if (const auto* d = std::get_if<event::TurnDone>(&*event)) done = *d;
    emit(turn_id, HostEvent{HostEvent::Bridge{std::move(*event)}});
    if (done) finish_turn(turn_id, *done);
  } catch (const std::bad_alloc&) {
    // An event that cannot be passed on (no memory for it) is dropped; a turn-done one still ends
    // the turn.
    if (ends) proxy_->end_turn();
  }
  if (ends) turn_.reset();
}

runtime::Awaitable<void> Actor::pump_events(const messages::CommandReceiver& commands) {
  unsigned handled = 0;
  while (turn_) {
    bool yield_now = false;
    {
      // The events that are ready are handled without a suspension each; their envelopes go out
      // together before the actor waits, yields or returns.
      Hold hold(*this);
      for (;;) {
        auto event = session_.ready_event();
        if (!event) break;
        on_event(std::move(event));
        // Neither side is preferred: a command that is waiting is taken after this one event (by
        // the select's receive), and the next run of events begins with an event again.
        if (commands.ready() || !turn_) co_return;
        if (++handled % kEventsPerYield == 0) {
          yield_now = true;
          break;
        }
      }
    }
    if (yield_now) {
      // A flood whose lines are always ready never suspends; let the strand's other work and the
      // other sessions on this worker thread run now and then.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable_t<runtime::Executor>{});
      continue;
    }
    auto event = co_await session_.next_event();
    on_event(std::move(event));
    ++handled;
    if (commands.ready()) co_return;
  }
}

runtime::Awaitable<Actor::Came> Actor::timed_idle_wait(messages::CommandReceiver& commands) {
  auto got = co_await runtime::timeout(commands.receive(), reap_interval_);
  if (got) co_return came_of(std::move(*got));
  session_.reap_idle();
  co_return NothingCame{};
}

runtime::Awaitable<Actor::Came> Actor::turn_round(messages::CommandReceiver& commands) {
  // One select covers a run of events up to the next command or the turn's end, not one event:
  // starting a select per event cost more than the event itself. When both finished, the command
  // meets the state the events left (a turn-done event makes the actor idle again).
  auto both = co_await runtime::select(pump_events(commands), commands.receive());
  if (!both.second) co_return NothingCame{};
  co_return came_of(std::move(*both.second));
}

runtime::Awaitable<void> Actor::run(std::unique_ptr<Actor> self, messages::CommandReceiver commands) {
  Actor& actor = *self;
  Came came;
  bool delete_history = false;
  for (;;) {
    if (std::holds_alternative<NothingCame>(came)) {
      // The wait of an idle session without a running CLI is the only one made in this frame; the
      // others have coroutines of their own, so that a quiet session keeps one small frame here.
      if (actor.turn_) came = co_await actor.turn_round(commands);
      else if (actor.idle_without_deadline()) came = came_of(co_await commands.receive());
      else came = co_await actor.timed_idle_wait(commands);
      continue;
    }
    if (std::holds_alternative<ChannelClosed>(came)) break;
    SessionCommand command = std::move(std::get<SessionCommand>(came));
    came = NothingCame{};
    if (auto* close = std::get_if<SessionCommand::Close>(&command.value)) {
      delete_history = close->delete_history;
      break;
    }
    if (std::holds_alternative<SessionCommand::Interrupt>(command.value)) {
      if (actor.turn_) came = co_await actor.interrupt_turn(commands);  // idle: nothing to stop
      continue;
    }
    auto& send = std::get<SessionCommand::Send>(command.value);
    if (actor.turn_) refuse(send);
    else came = co_await actor.start_turn(std::move(send), commands);
  }
  co_await actor.shutdown(delete_history);
  commands.close();  // later sends fail
  self.reset();      // Session (CLI killed), TurnProxy, working directory, envelope sender
}

runtime::Awaitable<void> Actor::shutdown(bool delete_history) {
  // Every step ignores its own failure and the next one runs.
  session_.terminate();
  // The Session is not asked again for events: it is dropped with the actor, turn and queue with it.
  proxy_->end_turn();
  if (server_) {
    proxy::ProxyServer server = std::move(*server_);
    server_.reset();
    try {
      co_await server.shutdown();
    } catch (...) {
      // An abort of the actor (program exit) ends this wait with an exception; the run directory is
      // removed all the same.
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(run_dir_, ec);
  if (delete_history && history_roots_) {
    // The working directory lies in the provider's work base.
    const HistoryContext h{*history_roots_, workdir_.path().parent_path(), workdir_.path()};
    try {
      co_await delete_session_history(provider_, h);
    } catch (...) {
      // An abort of the actor (program exit) here leaves the history in place, as a failed deletion does.
    }
  }
}

}  // namespace korvel::host
