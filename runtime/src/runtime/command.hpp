// Runs a short command (a probe) to its end with a time bound and collects both outputs.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "runtime/awaitable.hpp"
#include "runtime/io_error.hpp"
#include "runtime/child.hpp"

namespace korvel::runtime {

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  EnvList env;                     // the whole environment of the child
  std::optional<std::string> cwd;  // none keeps the parent's
  // Leader of a new process group. Its whole group is killed on time-out, also when the leader has
  // already ended and a process it left in the group still holds an output open.
  bool own_group = false;
  Duration limit = std::chrono::seconds(15);
  // At most this many bytes of each output are kept and the output is then marked truncated; the rest
  // is read and dropped, so a chatty child never blocks on a full pipe.
  std::size_t max_stdout_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t max_stderr_bytes = std::numeric_limits<std::size_t>::max();
};

struct CommandOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw bytes, not decoded
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

enum class CommandFailure {
  spawn_failed,  // could not start; `io` holds the start error
  read_failed,   // reading an output failed; `io` holds the error
  wait_failed,   // waiting for the exit failed; `io` holds the error
  timed_out,     // the limit passed; the child (or its group) was killed with SIGKILL and reaped
};

struct CommandError {
  CommandFailure kind;
  IoError io;  // empty for timed_out
};

// Stdin is the null device, both outputs are piped. On every path the child is gone and reaped
// when this returns.
Awaitable<boost::system::result<CommandOutput, CommandError>> run_command(CommandSpec spec);

}  // namespace korvel::runtime
