// ChildProcess: one coding-agent CLI running as a child in a process group of its own, with its
// output lines on a bounded queue, the newest 64 KiB of its standard error, and input lines.
//
// Invariants: the ChildProcess owns the child. The whole process group is sent SIGKILL at most
// once: by the first terminate(), at the latest when the ChildProcess is dropped (unless the child
// had already been seen to exit). The run time reaps the child after that. Two detached reader
// tasks own the output pipes; the stdout reader ends at end of output, on a read error or when the
// line queue's receiver is gone. At end of output or a read error it closes the line queue only
// once the stderr reader has ended too (or kStderrDrainLimit has passed), so whoever sees the end
// of the lines sees the whole stderr tail. Dropping the ChildProcess also stops both readers'
// reads, so no task outlives it waiting on a pipe that an escaped grandchild holds open. While the
// ChildProcess lives, its group is recorded in ProcessSpec::group_record_dir (when given), so that
// a later start of the program can kill what a crash left running. A moved-from ChildProcess holds
// no child and does nothing when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/result.hpp>

#include "process/lines.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/channel.hpp"
#include "runtime/child.hpp"
#include "runtime/group_record.hpp"
#include "runtime/io_error.hpp"
#include "runtime/task.hpp"

namespace korvel::process {

inline constexpr std::size_t kStderrTailBytes = 65536;
inline constexpr std::size_t kDefaultMaxLineBytes = 16 * 1024 * 1024;
// How long the end of stdout waits for the stderr reader to reach its end (a grandchild that
// escaped the kill can hold stderr open) before the line queue closes all the same.
inline constexpr std::chrono::seconds kStderrDrainLimit{2};

struct ProcessSpec {
  std::string program;                                    // path of the executable
  std::vector<std::string> args;                          // passed as they are (no shell)
  std::string cwd;                                        // working directory
  runtime::EnvList env;                                   // set after the scrub, in order
  std::size_t max_line_bytes = kDefaultMaxLineBytes;      // longest stdout line delivered
  std::optional<std::filesystem::path> group_record_dir;  // where the child's group is recorded while it lives
};

// What the reader tasks share with their ChildProcess: the stderr tail and the pool of line batches.
struct ReaderState;

class ChildProcess {
  using Pipe = boost::asio::posix::stream_descriptor;

  std::unique_ptr<runtime::Child> child_;  // none once moved from
  std::optional<Pipe> stdin_;              // none once closed
  std::optional<runtime::Receiver<LineBatch>> lines_;
  std::shared_ptr<ReaderState> readers_;
  runtime::Task<void> stdout_reader_;
  runtime::Task<void> stderr_reader_;
  LineBatch batch_;             // the batch being handed out by next_line()
  std::size_t batch_next_ = 0;  // its next line
  std::optional<std::uint32_t> pgid_;
  bool terminated_ = false;
  bool exited_ = false;
  std::optional<runtime::GroupRecord> group_record_;  // removed once the group has been killed

 public:
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // terminate(), then releases the handle, the input, the queue and the buffer.
  ~ChildProcess();

  // Starts the CLI on `ex` (the run time's executor; the reader tasks run there, the stdout reader
  // on `ex` itself when it is a strand, so that a session reading its lines on that strand takes
  // them over with no wake-up of another thread). Stdin, stdout and
  // stderr piped, new process group, scrubbed environment plus spec.env. A start failure (missing
  // program, missing working directory, ...) is the operating system's error unchanged.
  static boost::system::result<ChildProcess, runtime::IoError> start(const runtime::Executor& ex,
                                                                      ProcessSpec spec);

  // Writes `line` and one "\n". Fails with broken_pipe "child stdin is closed" once stdin is
  // closed, else with the write's own error.
  runtime::Awaitable<boost::system::result<void, runtime::IoError>> write_line(std::string line);
  // Drops the writing end of stdin: the CLI reads end of input.
  void close_stdin();
  // The next stdout line; std::nullopt once the reader has ended and every line has been taken.
  // By then stderr_tail() holds everything the child wrote to stderr, unless something kept
  // stderr open for kStderrDrainLimit after stdout ended. May be abandoned at its wait without
  // losing a line.
  runtime::Awaitable<std::optional<std::string>> next_line();
  // The next stdout line when one is at hand now, without waiting, as a view of the read's own
  // bytes, valid until the next call on this process: no string is made for it. std::nullopt when
  // next_line() would wait or report the end.
  std::optional<std::string_view> try_next_line_view();
  // True while the child has not ended (a query that fails counts as ended).
  bool is_running();
  // SIGKILL to the process group, first call only, and only if the child has not been seen to exit.
  void terminate();
  // The kept stderr bytes (at most 65,536, the newest), invalid UTF-8 replaced by U+FFFD.
  std::string stderr_tail() const;

  std::optional<std::uint32_t> pgid() const { return pgid_; }
  pid_t pid() const;
  bool terminated() const { return terminated_; }
  bool exited() const { return exited_; }

 private:
  explicit ChildProcess(runtime::Child child);
  // The line queue, the shared reader state and the two reader tasks over the child's pipes.
  void spawn_readers(const runtime::Executor& ex, Pipe out, Pipe err, std::size_t max_line_bytes);
  // The next line of batch_, if it has one left.
  std::optional<std::string> try_batch_line();
  // True when batch_ has a line left, taking the next batch at hand when it has none.
  bool line_at_hand();
  // Hands the used-up batch back to the pool.
  void recycle_batch();
};

}  // namespace korvel::process
