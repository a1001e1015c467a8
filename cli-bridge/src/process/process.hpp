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
// a later start of the program can kill what a crash left running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/result.hpp>

#include "runtime/awaitable.hpp"
#include "runtime/channel.hpp"
#include "runtime/group_record.hpp"
#include "runtime/io_error.hpp"
#include "runtime/child.hpp"

namespace korvel::process {

// The stdout reader hands over the lines of one read at once: the queue holds at most this many
// such batches (one read is at most kReadChunkBytes, plus the end of a line begun in earlier reads).
inline constexpr std::size_t kLineQueueCapacity = 4;
inline constexpr std::size_t kStderrTailBytes = 65536;
inline constexpr std::size_t kReadChunkBytes = 65536;
inline constexpr std::size_t kDefaultMaxLineBytes = 16 * 1024 * 1024;
// How long the end of stdout waits for the stderr reader to reach its end (a grandchild that
// escaped the kill can hold stderr open) before the line queue closes all the same.
inline constexpr std::chrono::seconds kStderrDrainLimit{2};

struct ProcessSpec {
  std::string program;                                       // path of the executable
  std::vector<std::string> args;                             // passed as they are (no shell)
  std::string cwd;                                           // working directory
  std::vector<std::pair<std::string, std::string>> env;      // set after the scrub, in order
  std::size_t max_line_bytes = kDefaultMaxLineBytes;         // longest stdout line delivered
  std::optional<std::filesystem::path> group_record_dir;     // where the child's group is recorded while it lives
};

// Shared between the stderr reader task and stderr_tail().
struct StderrBuffer;
// Lets the destructor stop the reader tasks' pending reads.
struct ReaderControl;

// The finished lines of one read, in order. A line that came whole and valid in this read is a span
// of the read's own bytes, so the reader copies and allocates nothing for it; the line's string is
// made where it is taken. Other lines (begun in an earlier read, or with bytes replaced by U+FFFD)
// are strings of their own.
struct LineBatch {
  static constexpr std::uint32_t kOwned = UINT32_MAX;  // Line::size of a line kept in `owned`
  struct Line {
    std::uint32_t offset;  // in `bytes`, or the index in `owned` when size is kOwned
    std::uint32_t size;
  };
  std::unique_ptr<char[]> bytes;  // the read buffer, kReadChunkBytes long (left uninitialised)
  std::vector<Line> lines;
  std::vector<std::string> owned;

  // The text of line i; an owned line is moved out.
  std::string take(std::size_t i);
  // The text of line i, left in place.
  std::string_view view(std::size_t i) const;
  // Empty again, keeping its memory for the next read.
  void clear() {
    lines.clear();
    owned.clear();
  }
};

// Batches whose lines have all been taken, kept for the stdout reader's next reads (so that no read
// allocates). Thread-safe.
class BatchPool {
 public:
  LineBatch take();
  void give(LineBatch batch);

 private:
  // As many as can be in use at once, so that a steady stream of reads allocates nothing.
  static constexpr std::size_t kKept = kLineQueueCapacity + 2;
  std::mutex mutex_;  // guards spare_
  std::vector<LineBatch> spare_;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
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
  // The next stdout line when one is at hand now, without waiting; std::nullopt when next_line()
  // would wait or report the end.
  std::optional<std::string> try_next_line();
  // The same line as a view of the read's own bytes, valid until the next call on this process:
  // no string is made for it.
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
  ChildProcess(runtime::Child child, std::optional<boost::asio::posix::stream_descriptor> in,
               runtime::Receiver<LineBatch> lines, std::shared_ptr<BatchPool> pool,
               std::shared_ptr<StderrBuffer> err, std::shared_ptr<ReaderControl> control);
  // The next line of batch_, if it has one left.
  std::optional<std::string> try_batch_line();
  // True when batch_ has a line left, taking the next batch at hand when it has none.
  bool line_at_hand();
  // Hands the used-up batch back to the pool.
  void recycle_batch();

  std::unique_ptr<runtime::Child> child_;
  std::optional<boost::asio::posix::stream_descriptor> stdin_;
  std::optional<runtime::Receiver<LineBatch>> lines_;
  LineBatch batch_;          // the batch being handed out by next_line()
  std::size_t batch_next_ = 0;  // its next line
  std::shared_ptr<BatchPool> pool_;  // where batch_ goes back to once it is used up
  std::shared_ptr<StderrBuffer> stderr_buffer_;
  std::shared_ptr<ReaderControl> control_;
  std::optional<std::uint32_t> pgid_;
  bool terminated_ = false;
  bool exited_ = false;
  std::optional<runtime::GroupRecord> group_record_;  // removed once the group has been killed
};

// The line rules of the stdout reader, apart from I/O so they can be tested on their own:
// feed bytes, collect finished lines.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes) : max_(max_line_bytes) {}
  // Splits `bytes`; every finished, deliverable line is appended to `out` (decoded, CR removed). A
  // line that cannot be held or decoded (memory) is dropped; the lines around it are not affected.
  void feed(const char* bytes, std::size_t n, std::vector<std::string>& out);
  // The same for the first `n` bytes of batch.bytes: the lines are added to `batch`.
  void feed(std::size_t n, LineBatch& batch);
  // End of output: the unfinished line, if any and not over-long.
  std::optional<std::string> finish();

 private:
  // The splitting itself; `sink` takes each finished line: sink.whole(p, n) for one found whole
  // in this input (CR removed, not yet decoded), sink.held(text) for one assembled from held bytes.
  template <class Sink>
  void split(const char* bytes, std::size_t n, Sink& sink);
  std::optional<std::string> take_line();
  // Discards the current line (and its memory) and ignores the rest of it up to its line feed.
  void drop_line();

  std::size_t max_;
  std::string line_;
  bool over_long_ = false;
  bool pending_cr_ = false;  // a CR that arrived when the line was full
  bool seen_ = false;        // bytes of an unfinished line were seen
};

}  // namespace korvel::process
