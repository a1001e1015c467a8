// The line rules of a CLI child's standard output, apart from I/O: LineSplitter cuts the bytes of
// each read into lines, which it puts in the read's LineBatch; a BatchPool keeps used batches for
// the next reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::process {

// The stdout reader hands over the lines of one read at once: its queue holds at most this many
// such batches (one read is at most kReadChunkBytes, plus the end of a line begun in earlier reads).
inline constexpr std::size_t kLineQueueCapacity = 4;
inline constexpr std::size_t kReadChunkBytes = 65536;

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
  // Adds a line of its own; on bad_alloc the batch is as it was.
  void add_owned(std::string text);
  // Empty again, keeping its memory for the next read.
  void clear() {
    lines.clear();
    owned.clear();
  }
};

// Batches whose lines have all been taken, kept for the stdout reader's next reads (so that no read
// allocates). Thread-safe.
class BatchPool {
  // As many as can be in use at once, so that a steady stream of reads allocates nothing.
  static constexpr std::size_t kKept = kLineQueueCapacity + 2;
  std::mutex mutex_;  // guards spare_
  std::vector<LineBatch> spare_;

 public:
  LineBatch take();
  void give(LineBatch batch);
};

// Feed it the bytes of each read, collect the finished lines.
class LineSplitter {
  std::size_t max_;
  std::string line_;
  bool over_long_ = false;
  bool pending_cr_ = false;  // a CR that arrived when the line was full
  bool seen_ = false;        // bytes of an unfinished line were seen

 public:
  explicit LineSplitter(std::size_t max_line_bytes) : max_(max_line_bytes) {}
  // Splits the first `n` bytes of batch.bytes; every finished, deliverable line is added to `batch`
  // (decoded, CR removed). A line that cannot be held or decoded (memory) is dropped; the lines
  // around it are not affected.
  void feed(std::size_t n, LineBatch& batch);
  // End of output: the unfinished line, if any and not over-long, is added to `batch` (dropped when
  // there is no memory for it).
  void finish(LineBatch& batch);

 private:
  std::optional<std::string> take_line();
  // Discards the current line (and its memory) and ignores the rest of it up to its line feed.
  void drop_line();
};

}  // namespace korvel::process
