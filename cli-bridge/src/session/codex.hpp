// CodexDriver: runs one Codex process per turn that reads the turn text from its standard input,
// stops a turn by killing the process group, and moves the thread to resume only on a turn that
// ended without error.
//
// Invariants: the driver holds at most the current turn's process; the next turn (or dropping the
// driver) kills it. The parser is fresh for every turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parse/codex.hpp"
#include "session/driver.hpp"

namespace korvel::session {

class CodexDriver final : public Driver {
  std::unique_ptr<parse::codex::CodexParser> parser_;
  std::optional<std::string> pending_thread_id_;
  bool interrupted_ = false;

 public:
  CodexDriver(launch::LaunchSpec spec, runtime::EnvList env);

  // Kills the previous turn's process, starts this turn's, writes the text and closes its input.
  runtime::Awaitable<SessionResult> send_turn(std::string text) override;
  // Kills the running turn's process group and marks the turn interrupted.
  runtime::Awaitable<SessionResult> interrupt() override;
  bool interrupt_ends_turn() const override { return true; }
  // A reported thread becomes the resume thread once a turn ends without error.
  void parse_line(std::string_view line, std::vector<event::BridgeEvent>& out) override;
  bool take_interrupted() override;

};

}  // namespace korvel::session
