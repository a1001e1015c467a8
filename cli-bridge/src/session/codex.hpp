// CodexDriver: runs one Codex process per turn that reads the turn text from its standard input,
// stops a turn by killing the process group, and moves the thread to resume only on a turn that
// ended without error.
//
// Invariants: the driver's CliProcess holds at most the current turn's process; the next turn (or dropping
// the driver) kills it. The parser is fresh for every turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "event/event.hpp"
#include "launch/launch.hpp"
#include "parse/codex.hpp"
#include "runtime/awaitable.hpp"
#include "session/cli_process.hpp"
#include "session/error.hpp"
#include "process/process.hpp"

namespace korvel::session {

class CodexDriver {
  CliProcess cli_;
  std::unique_ptr<parse::codex::CodexParser> parser_;
  std::optional<std::string> resume_id_;
  std::optional<std::string> pending_thread_id_;
  bool interrupted_ = false;

 public:
  CodexDriver(launch::LaunchSpec spec, EnvPairs env);

  // Kills the previous turn's process, starts this turn's, writes the text and closes its input.
  runtime::Awaitable<boost::system::result<void, SessionError>> send_turn(std::string text);
  // Kills the running turn's process group and marks the turn interrupted.
  runtime::Awaitable<boost::system::result<void, SessionError>> interrupt();
  // Parses one line into `out` (emptied first); a reported thread becomes the resume thread once a
  // turn ends without error.
  void parse_line(std::string_view line, std::vector<event::BridgeEvent>& out);
  // True once after an interrupt: the killed process is dropped, its unread output with it.
  bool take_interrupted();

  // The current turn's process: its output lines, its stderr, and its end.
  CliProcess& cli() { return cli_; }
  const CliProcess& cli() const { return cli_; }
  const std::optional<std::string>& resume_id() const { return resume_id_; }
  const std::optional<std::string>& pending_thread_id() const { return pending_thread_id_; }
};

}  // namespace korvel::session
