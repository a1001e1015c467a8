// Actor: the task that owns one open chat session and is reached only through its command channel.
// It waits for commands while idle (stopping an idle CLI when its idle time-out has passed), runs one
// turn at a time, numbers every event as an Envelope for the shell, closes each turn with the host's
// own events, carries out interrupts, and tears the session down in a fixed order.
//
// Invariants: the actor exclusively owns the bridge Session (and with it the CLI process group), the
// loopback tool server with its secret file, the run directory and the session working directory;
// all of them are released by its shutdown, at the latest when the actor is destroyed (the Session is
// destroyed before the working directory is removed). It shares only the TurnProxy, the host's
// envelope sender and the command channel. Used by its own task only: nothing in it is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "event/event.hpp"
#include "messages/command.hpp"
#include "messages/envelope.hpp"
#include "history/history.hpp"
#include "launch/workdir.hpp"
#include "provider/provider.hpp"
#include "proxy/server.hpp"
#include "relay/turn_proxy.hpp"
#include "runtime/awaitable.hpp"
#include "session/session.hpp"

namespace korvel::host {

// What a close with history deletion needs: the CLIs' roots, the provider's work base and this
// session's working directory.
struct HistoryContext {
  history::HistoryRoots roots;
  std::filesystem::path work_base;
  std::filesystem::path session_dir;
};

class Actor {
 public:
  // Everything CliHost::open_session built for the session.
  struct Parts {
    std::optional<proxy::ProxyServer> server;
    session::Session session;
    std::filesystem::path run_dir;
    std::string preamble;  // the instructions; put in front of a Codex session's first message
    // The CLIs' history roots, shared by the sessions of a host; none: the close never deletes
    // history. The work base and the session's directory are those of `workdir`.
    std::shared_ptr<const history::HistoryRoots> history_roots;
    runtime::Duration reap_interval;
    launch::SessionWorkdir workdir;
    std::shared_ptr<relay::TurnProxy> proxy;
    messages::EnvelopeSender events;
    boost::uuids::uuid session_id;
    provider::Provider provider;
  };

 private:
  // Declared in reverse order of release: members are destroyed bottom-up, so the Session (and any
  // CLI child) goes first, then the TurnProxy reference, the working directory, the envelope sender.
  messages::EnvelopeSender events_;
  launch::SessionWorkdir workdir_;
  std::shared_ptr<relay::TurnProxy> proxy_;
  std::optional<proxy::ProxyServer> server_;
  session::Session session_;
  // Paths are kept as their native strings: a std::filesystem::path also holds the list of its
  // components, several hundred bytes for each of these deep ones.
  std::string run_dir_;
  std::string preamble_;
  std::shared_ptr<const history::HistoryRoots> history_roots_;
  std::optional<std::string> last_resume_id_;
  runtime::Duration reap_interval_;
  boost::uuids::uuid session_id_;
  std::uint64_t seq_ = 0;
  provider::Provider provider_;
  bool first_turn_ = true;
  // While a run of ready events is handled, their envelopes wait here and go out together (one
  // lock, one wake-up of the receiver) before the actor next waits; otherwise emit() sends at once.
  std::vector<messages::Envelope> pending_;
  bool holding_ = false;

 public:
  explicit Actor(Parts parts);
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  // Also when the task ends without its shutdown (aborted at program exit): the CLI is killed and the
  // run directory removed here.
  ~Actor();

  // The task body: idle waits and turns until a Close command or the closed channel, then the
  // shutdown (CLI killed, tool server stopped, run directory removed, history deleted when asked),
  // then the receiver and the actor are dropped.
  static runtime::Awaitable<void> run(std::unique_ptr<Actor> actor, messages::CommandReceiver commands);

  // Sends the next numbered Envelope of `turn_id`; never waits. A gone receiver drops it (the number
  // is used up all the same).
  void emit(const boost::uuids::uuid& turn_id, messages::HostEvent event);

  // Closes a turn after its turn-done envelope: ends the tool-call window, then emits, where they
  // apply, the violation, the new resume identifier and the turn error.
  void finish_turn(const boost::uuids::uuid& turn_id, const event::TurnDone& done);

  std::uint64_t seq() const { return seq_; }

  // What came while the actor waited: nothing (the wait ended by itself: an idle check, the turn's
  // end, a delivery that finished), a command, or the end of the command channel.
  struct NothingCame {};
  struct ChannelClosed {};
  using Came = std::variant<NothingCame, messages::SessionCommand, ChannelClosed>;

 private:
  // The running turn, if any.
  std::optional<boost::uuids::uuid> turn_;

  // Whether the idle wait needs no deadline: none is set, or no CLI runs that it could stop.
  bool idle_without_deadline();
  // The idle wait with a deadline; when it passes, the idle CLI may be stopped.
  runtime::Awaitable<Came> timed_idle_wait(messages::CommandReceiver& commands);
  // One wait of a running turn: its events until the next command or the turn's end.
  runtime::Awaitable<Came> turn_round(messages::CommandReceiver& commands);
  // Delivers a Send's message while commands are still taken (see guarded() in actor.cpp), so that
  // a CLI that does not take it cannot keep the actor out of reach. Cut by an Interrupt, the turn
  // starts and ends at once as interrupted; cut by a Close or the closed channel, that comes back for
  // the run loop and the Send gets no answer.
  runtime::Awaitable<Came> start_turn(messages::SessionCommand::Send send, messages::CommandReceiver& commands);
  // The interrupt request of the running turn. A CLI that does not take it within
  // kInterruptWriteLimit, or before the next Interrupt or Close, has its turn stopped
  // (Session::stop_turn).
  runtime::Awaitable<Came> interrupt_turn(messages::CommandReceiver& commands);
  // Handles the running turn's events in order until the turn is over or a command is waiting.
  // Abandoned (cancelled) only at Session::next_event's wait, which loses nothing.
  runtime::Awaitable<void> pump_events(const messages::CommandReceiver& commands);
  // Handles one outcome of Session::next_event; the turn is over after a turn-done event or none.
  // Never throws: an event that cannot be passed on is dropped.
  void on_event(std::optional<event::BridgeEvent> event) noexcept;
  runtime::Awaitable<void> shutdown(bool delete_history);

  // Holds emitted envelopes back for as long as it lives; sends them all, in order, when it goes.
  class Hold {
    Actor& actor_;

   public:
    explicit Hold(Actor& actor) : actor_(actor) { actor_.holding_ = true; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      actor_.holding_ = false;
      actor_.flush();
    }
  };
  // Sends the envelopes held back so far.
  void flush() noexcept;
};

// How long an interrupt request may wait for the CLI to take it before the turn is stopped by force.
inline constexpr std::chrono::seconds kInterruptWriteLimit{1};

// How often an idle session checks its idle time-out: half of it, at least 10 milliseconds.
runtime::Duration reap_interval(runtime::Duration idle_timeout);

// A fresh random UUID version 4.
boost::uuids::uuid new_uuid();

}  // namespace korvel::host
