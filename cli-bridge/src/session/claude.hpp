// ClaudeDriver: runs Claude Code as one long-lived process per session that takes each turn as one
// stream-json input line, restarts it (resuming the conversation) when it has gone, and asks it to
// stop a turn with numbered interrupt control requests.
//
// Invariants: the driver's CliProcess holds at most one process; replacing or dropping it kills the
// old process group. The resume identifier only ever moves forward to the latest one the CLI reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "event/event.hpp"
#include "launch/launch.hpp"
#include "parse/claude.hpp"
#include "runtime/awaitable.hpp"
#include "session/cli_process.hpp"
#include "session/error.hpp"
#include "process/process.hpp"

namespace korvel::session {

class ClaudeDriver {
  CliProcess cli_;
  std::optional<std::string> resume_id_;
  std::uint64_t interrupt_counter_ = 0;
  parse::claude::ClaudeParser parser_;

 public:
  ClaudeDriver(launch::LaunchSpec spec, EnvPairs env);

  // Starts a fresh process on `ex` resuming the latest conversation, replacing any old one.
  boost::system::result<void, SessionError> start_process(const runtime::Executor& ex);

  // Writes the turn's input line, starting the process first when there is none or it has ended,
  // and restarting it once when the write finds it gone.
  runtime::Awaitable<boost::system::result<void, SessionError>> send_turn(std::string text);
  // One control request "req_int_<n>" when the process runs; nothing otherwise.
  runtime::Awaitable<boost::system::result<void, SessionError>> interrupt();
  // Parses one output line into `out` (emptied first); every conversation identifier becomes the
  // resume identifier.
  void parse_line(std::string_view line, std::vector<event::BridgeEvent>& out);

  // The process: its output lines, its stderr, and its end.
  CliProcess& cli() { return cli_; }
  const CliProcess& cli() const { return cli_; }
  const std::optional<std::string>& resume_id() const { return resume_id_; }
  std::uint64_t interrupt_counter() const { return interrupt_counter_; }

  // The input line of one turn: {"type":"user","message":{"role":"user","content":<text>}}.
  static std::string user_line(std::string_view text);
  // {"type":"control_request","request_id":"req_int_<n>","request":{"subtype":"interrupt"}}.
  static std::string interrupt_line(std::uint64_t n);
};

}  // namespace korvel::session
