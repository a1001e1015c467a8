// ClaudeDriver: runs Claude Code as one long-lived process per session that takes each turn as one
// stream-json input line, restarts it (resuming the conversation) when it has gone, and asks it to
// stop a turn with numbered interrupt control requests.
//
// Invariants: the resume identifier only ever moves forward to the latest one the CLI reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parse/claude.hpp"
#include "session/driver.hpp"

namespace korvel::session {

class ClaudeDriver final : public Driver {
  std::uint64_t interrupt_counter_ = 0;
  parse::claude::ClaudeParser parser_;

  // Starts a fresh process on `ex` resuming the latest conversation, replacing any old one.
  SessionResult start_process(const runtime::Executor& ex);

 public:
  ClaudeDriver(launch::LaunchSpec spec, runtime::EnvList env) : Driver(std::move(spec), std::move(env)) {}

  // Writes the turn's input line, starting the process first when there is none or it has ended,
  // and restarting it once when the write finds it gone.
  runtime::Awaitable<SessionResult> send_turn(std::string text) override;
  // One control request "req_int_<n>" when the process runs; nothing otherwise.
  runtime::Awaitable<SessionResult> interrupt() override;
  bool interrupt_ends_turn() const override { return false; }
  // Every conversation identifier the CLI reports becomes the resume identifier.
  void parse_line(std::string_view line, std::vector<event::BridgeEvent>& out) override;

  // The input line of one turn: {"type":"user","message":{"role":"user","content":<text>}}.
  static std::string user_line(std::string_view text);
  // {"type":"control_request","request_id":"req_int_<n>","request":{"subtype":"interrupt"}}.
  static std::string interrupt_line(std::uint64_t n);
};

}  // namespace korvel::session
