#include "process/process.hpp"

#include <fcntl.h>

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/utf8.hpp"
#include "env/env.hpp"
#include "runtime/task.hpp"

#include <boost/system/system_error.hpp>

namespace korvel::process {

struct StderrBuffer {
  mutable std::mutex mutex;  // guards everything below
  std::string bytes;
  bool complete = false;  // the stderr reader has ended: `bytes` is all the child wrote
  // While the stdout reader waits for `complete`: its timer, which the stderr reader cancels on
  // the stdout reader's strand when it ends.
  std::shared_ptr<boost::asio::steady_timer> drain_wait;
  runtime::Executor drain_ex;
};

struct ReaderControl {
  runtime::Task<void> stdout_reader;
  runtime::Task<void> stderr_reader;
};

namespace {

using runtime::Awaitable;
using Pipe = boost::asio::posix::stream_descriptor;

// Standard error carries little; its reads stay small.
constexpr std::size_t kStderrReadBytes = 8192;
// The stdout pipe holds as much as the line queue: a child that writes a burst gets it all into the
// pipe at once, and the reader then takes several reads per wake-up instead of one.
constexpr int kStdoutPipeBytes = static_cast<int>(kLineQueueCapacity * kReadChunkBytes);

constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable_t<runtime::Executor>{});

// Marks the stderr tail complete when the stderr reader ends, however it ends.
class StderrDone {
 public:
  explicit StderrDone(std::shared_ptr<StderrBuffer> tail) : tail_(std::move(tail)) {}
  StderrDone(const StderrDone&) = delete;
  StderrDone& operator=(const StderrDone&) = delete;
  ~StderrDone() {
    std::shared_ptr<boost::asio::steady_timer> waiting;
    runtime::Executor ex;
    {
      std::lock_guard<std::mutex> lock(tail_->mutex);
      tail_->complete = true;
      waiting = std::move(tail_->drain_wait);
      ex = std::move(tail_->drain_ex);
    }
    if (waiting) boost::asio::post(ex, [t = std::move(waiting)] { t->cancel(); });
  }

 private:
  std::shared_ptr<StderrBuffer> tail_;
};

// The end of stdout is what makes the session classify a crash from the stderr tail, so the line
// queue closes only once the stderr reader has read to its end too. A grandchild that escaped the
// kill may hold stderr open for ever: the wait is bounded.
Awaitable<void> wait_for_stderr_end(const std::shared_ptr<StderrBuffer>& tail) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, kStderrDrainLimit);
  {
    std::lock_guard<std::mutex> lock(tail->mutex);
    if (tail->complete) co_return;
    tail->drain_wait = timer;
    tail->drain_ex = ex;
  }
  // Ends at the bound, at the stderr reader's cancel (posted to this strand, so never before this
  // wait has started), or when the task is aborted.
  co_await timer->async_wait(kTuple);
}

// Collects lines as strings of their own.
struct StringSink {
  std::vector<std::string>& out;
  void whole(const char* p, std::size_t n) {
    try {
      out.push_back(utf8::decode_lossy_text(std::string_view(p, n)).take());
    } catch (...) {
      // No memory for it: dropped, the lines around it are not affected.
    }
  }
  void held(std::string text) { out.push_back(std::move(text)); }
};

// Collects lines into a batch: a whole valid line as a span of the batch's bytes.
struct BatchSink {
  LineBatch& batch;
  void whole(const char* p, std::size_t n) {
    try {
      auto decoded = utf8::decode_lossy_text(std::string_view(p, n));
      if (decoded.borrowed())
        batch.lines.push_back({static_cast<std::uint32_t>(p - batch.bytes.get()), static_cast<std::uint32_t>(n)});
      else
        held(std::move(decoded).take());
    } catch (...) {
      // No memory for it: dropped, the lines around it are not affected.
    }
  }
  void held(std::string text) {
    batch.owned.push_back(std::move(text));
    try {
      batch.lines.push_back({static_cast<std::uint32_t>(batch.owned.size() - 1), LineBatch::kOwned});
    } catch (...) {
      batch.owned.pop_back();
      throw;
    }
  }
};

Awaitable<void> read_stdout(Pipe pipe, runtime::Sender<LineBatch> lines, std::size_t max_line_bytes,
                            std::shared_ptr<StderrBuffer> tail, std::shared_ptr<BatchPool> pool) {
  LineSplitter splitter(max_line_bytes);
  LineBatch batch = pool->take();
  // A read is tried at once and waited for only when the pipe is empty: a child that writes faster
  // than the session reads costs no trip through the reactor per read. (The wait is a read of its
  // own, which the reactor starts under its lock: a line written just before the wait is not missed.)
  boost::system::error_code ignored;
  pipe.non_blocking(true, ignored);
  for (;;) {
    // Here `batch` holds no lines: its bytes are free for this read.
    boost::system::error_code ec;
    std::size_t n = pipe.read_some(boost::asio::buffer(batch.bytes.get(), kReadChunkBytes), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
        ec == boost::asio::error::interrupted)
      std::tie(ec, n) = co_await pipe.async_read_some(boost::asio::buffer(batch.bytes.get(), kReadChunkBytes), kTuple);
    if (ec == boost::asio::error::eof) break;
    if (ec) {  // a read error ends the task; the partial line is discarded
      co_await wait_for_stderr_end(tail);
      co_return;
    }
    splitter.feed(n, batch);
    if (batch.lines.empty()) continue;
    // Every line of this read in one hand-over: one lock and at most one wake-up for all of them.
    LineBatch full = std::exchange(batch, pool->take());
    if (!co_await lines.send(std::move(full))) co_return;
  }
  if (auto last = splitter.finish()) {
    batch.clear();
    try {
      BatchSink{batch}.held(std::move(*last));
    } catch (const std::bad_alloc&) {
      // No memory to hand it over: dropped like any line that cannot be held.
    }
    if (!batch.lines.empty() && !co_await lines.send(std::move(batch))) co_return;
  }
  co_await wait_for_stderr_end(tail);
}

Awaitable<void> read_stderr(Pipe pipe, std::shared_ptr<StderrBuffer> tail) {
  StderrDone done(tail);
  std::array<char, kStderrReadBytes> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(buf), kTuple);
    if (ec) co_return;
    std::lock_guard<std::mutex> lock(tail->mutex);
    if (tail->bytes.size() + n > kStderrTailBytes) {
      std::size_t excess = tail->bytes.size() + n - kStderrTailBytes;
      if (excess >= tail->bytes.size()) {
        // The new chunk alone fills the tail (only possible when the chunk exceeds the cap).
        tail->bytes.assign(buf.data() + (n > kStderrTailBytes ? n - kStderrTailBytes : 0),
                           std::min(n, kStderrTailBytes));
        continue;
      }
      tail->bytes.erase(0, excess);
    }
    tail->bytes.append(buf.data(), n);
  }
}

}  // namespace

// ---- LineSplitter ----

void LineSplitter::feed(const char* bytes, std::size_t n, std::vector<std::string>& out) {
  StringSink sink{out};
  split(bytes, n, sink);
}

void LineSplitter::feed(std::size_t n, LineBatch& batch) {
  BatchSink sink{batch};
  split(batch.bytes.get(), n, sink);
}

template <class Sink>
void LineSplitter::split(const char* bytes, std::size_t n, Sink& sink) {
  while (n > 0) {
    const char* lf = static_cast<const char*>(std::memchr(bytes, '\n', n));
    std::size_t seg = lf ? static_cast<std::size_t>(lf - bytes) : n;
    if (lf && !seen_) {
      // The whole line is here and nothing of it was held: no copy into line_.
      std::size_t len = seg;
      if (len > 0 && bytes[len - 1] == '\r') --len;  // the one trailing CR is removed
      if (len <= max_) sink.whole(bytes, len);          // else over-long: dropped
      bytes += seg + 1;
      n -= seg + 1;
      continue;
    }
    if (seg > 0) {
      seen_ = true;
      if (!over_long_ && pending_cr_) {
        // The held-back carriage return was not the last byte before the line feed.
        over_long_ = true;
        line_.clear();
      }
      if (!over_long_) {
        std::size_t room = max_ - line_.size();
        try {
          if (seg <= room) {
            line_.append(bytes, seg);
          } else if (seg == room + 1 && bytes[seg - 1] == '\r') {
            line_.append(bytes, room);
            pending_cr_ = true;
          } else {
            over_long_ = true;
            line_.clear();
          }
        } catch (const std::bad_alloc&) {
          drop_line();  // no memory for it: the line is dropped like an over-long one
        }
      }
    }
    if (!lf) return;
    try {
      if (auto line = take_line()) sink.held(std::move(*line));
    } catch (const std::bad_alloc&) {
      drop_line();
      take_line();  // nothing left to decode: only resets the state for the next line
    }
    bytes += seg + 1;
    n -= seg + 1;
  }
}

void LineSplitter::drop_line() {
  over_long_ = true;
  std::string().swap(line_);  // gives the memory back
}

std::optional<std::string> LineSplitter::take_line() {
  std::optional<std::string> result;
  if (!over_long_) {
    // A held-back CR is the one trailing CR that is removed anyway.
    if (!pending_cr_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
    auto decoded = utf8::decode_lossy_text(line_);
    if (decoded.borrowed())
      result.emplace(std::move(line_));  // valid as it is: the held bytes become the line
    else
      result.emplace(std::move(decoded).take());
  }
  line_.clear();
  over_long_ = false;
  pending_cr_ = false;
  seen_ = false;
  return result;
}

std::optional<std::string> LineSplitter::finish() {
  if (!seen_) return std::nullopt;
  return take_line();
}

// ---- LineBatch, BatchPool ----

std::string LineBatch::take(std::size_t i) {
  const Line l = lines[i];
  if (l.size == kOwned) return std::move(owned[l.offset]);
  return std::string(bytes.get() + l.offset, l.size);
}

std::string_view LineBatch::view(std::size_t i) const {
  const Line l = lines[i];
  if (l.size == kOwned) return owned[l.offset];
  return {bytes.get() + l.offset, l.size};
}

LineBatch BatchPool::take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
      LineBatch b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  LineBatch b;
  b.bytes.reset(new char[kReadChunkBytes]);
  return b;
}

void BatchPool::give(LineBatch batch) {
  batch.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.size() >= kKept) return;
  try {
    spare_.push_back(std::move(batch));
  } catch (const std::bad_alloc&) {
    // No room to keep it: it is freed, and a later read allocates its own.
  }
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(runtime::Child child, std::optional<Pipe> in, runtime::Receiver<LineBatch> lines,
                           std::shared_ptr<BatchPool> pool, std::shared_ptr<StderrBuffer> err,
                           std::shared_ptr<ReaderControl> control)
    : child_(std::make_unique<runtime::Child>(std::move(child))),
      stdin_(std::move(in)),
      lines_(std::move(lines)),
      pool_(std::move(pool)),
      stderr_buffer_(std::move(err)),
      control_(std::move(control)),
      pgid_(static_cast<std::uint32_t>(child_->pid())) {}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : child_(std::move(o.child_)),
      stdin_(std::move(o.stdin_)),
      lines_(std::move(o.lines_)),
      batch_(std::move(o.batch_)),
      batch_next_(o.batch_next_),
      pool_(std::move(o.pool_)),
      stderr_buffer_(std::move(o.stderr_buffer_)),
      control_(std::move(o.control_)),
      pgid_(o.pgid_),
      terminated_(o.terminated_),
      exited_(o.exited_),
      group_record_(std::move(o.group_record_)) {
  o.stdin_.reset();
  o.lines_.reset();
  o.batch_ = LineBatch{};
  o.batch_next_ = 0;
  o.pgid_.reset();
}

ChildProcess::~ChildProcess() {
  if (!child_) return;
  terminate();
  stdin_.reset();
  lines_.reset();
  // The readers would end by themselves once the pipes close; stop them now in case an escaped
  // grandchild keeps a pipe open.
  if (control_) {
    control_->stdout_reader.abort();
    control_->stderr_reader.abort();
  }
  child_.reset();
}

boost::system::result<ChildProcess, runtime::IoError> ChildProcess::start(const runtime::Executor& ex,
                                                                          ProcessSpec spec) {
  runtime::ChildOptions o;
  o.program = std::move(spec.program);
  o.args = std::move(spec.args);
  if (!spec.cwd.empty()) o.cwd = std::move(spec.cwd);
  o.env = env::child_environment(spec.env);
  o.stdin_mode = runtime::Stdio::pipe;
  o.stdout_mode = runtime::Stdio::pipe;
  o.stderr_mode = runtime::Stdio::pipe;
  o.new_process_group = true;
  o.kill_on_drop = true;
  auto child = runtime::start_child(ex, o);
  if (!child) return child.error();

  auto out = child->take_stdout();
  if (!out)
    return runtime::IoError::with_text(make_error_code(boost::system::errc::io_error), "child stdout was not piped");
  auto err = child->take_stderr();
  if (!err)
    return runtime::IoError::with_text(make_error_code(boost::system::errc::io_error), "child stderr was not piped");

  // Best effort: past the user's limit on pipe memory the pipe keeps its size.
  (void)::fcntl(out->native_handle(), F_SETPIPE_SZ, kStdoutPipeBytes);
  auto [tx, rx] = runtime::channel<LineBatch>(kLineQueueCapacity);
  auto pool = std::make_shared<BatchPool>();
  auto tail = std::make_shared<StderrBuffer>();
  tail->bytes.reserve(kStderrTailBytes);
  auto control = std::make_shared<ReaderControl>();
  // On the caller's strand (a session's actor reads its lines there), so that handing over a batch
  // wakes no other thread.
  control->stdout_reader = runtime::spawn_task_on(
      runtime::as_strand(ex), [p = std::move(*out), tx = std::move(tx), max = spec.max_line_bytes, tail, pool]() mutable {
        return read_stdout(std::move(p), std::move(tx), max, std::move(tail), std::move(pool));
      });
  control->stderr_reader = runtime::spawn_task(ex, [p = std::move(*err), tail]() mutable {
    return read_stderr(std::move(p), tail);
  });
  auto in = child->take_stdin();
  ChildProcess process(std::move(*child), std::move(in), std::move(rx), std::move(pool), std::move(tail),
                       std::move(control));
  // Best effort: a record that cannot be written does not stop the CLI.
  if (spec.group_record_dir) {
    auto record = runtime::GroupRecord::write(*spec.group_record_dir, process.pid());
    if (record) process.group_record_.emplace(std::move(*record));
  }
  return process;
}

Awaitable<boost::system::result<void, runtime::IoError>> ChildProcess::write_line(std::string line) {
  if (!stdin_)
    co_return runtime::IoError::with_text(make_error_code(boost::system::errc::broken_pipe), "child stdin is closed");
  std::array<boost::asio::const_buffer, 2> bufs{boost::asio::buffer(line), boost::asio::buffer("\n", 1)};
  auto [ec, n] = co_await boost::asio::async_write(*stdin_, bufs, kTuple);
  (void)n;
  // An abandoned write (select, timeout, abort) unwinds like every other cancelled wait.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return runtime::IoError::from(ec);
  co_return boost::system::result<void, runtime::IoError>();
}

void ChildProcess::close_stdin() { stdin_.reset(); }

Awaitable<std::optional<std::string>> ChildProcess::next_line() {
  for (;;) {
    if (auto line = try_batch_line()) co_return line;
    recycle_batch();  // nothing of a used batch stays held while the lines are awaited
    if (!lines_) co_return std::nullopt;
    // Taken whole, so an abandoned wait loses nothing.
    auto batch = co_await lines_->receive();
    if (!batch) co_return std::nullopt;
    batch_ = std::move(*batch);
    batch_next_ = 0;
  }
}

std::optional<std::string> ChildProcess::try_next_line() {
  while (line_at_hand())
    if (auto line = try_batch_line()) return line;
  return std::nullopt;
}

std::optional<std::string_view> ChildProcess::try_next_line_view() {
  if (!line_at_hand()) return std::nullopt;
  return batch_.view(batch_next_++);
}

bool ChildProcess::line_at_hand() {
  while (batch_next_ >= batch_.lines.size()) {
    if (!lines_) return false;
    auto batch = lines_->try_receive();
    if (!batch) return false;
    recycle_batch();
    batch_ = std::move(*batch);
    batch_next_ = 0;
  }
  return true;
}

std::optional<std::string> ChildProcess::try_batch_line() {
  while (batch_next_ < batch_.lines.size()) {
    try {
      return batch_.take(batch_next_++);
    } catch (const std::bad_alloc&) {
      // No memory for this line's text: dropped, the lines around it are not affected.
    }
  }
  return std::nullopt;
}

void ChildProcess::recycle_batch() {
  if (batch_.bytes && pool_) pool_->give(std::move(batch_));
  batch_ = LineBatch{};
  batch_next_ = 0;
}

bool ChildProcess::is_running() {
  if (!child_ || exited_) return false;
  auto r = child_->try_wait();
  if (!r) return false;
  if (*r) {
    exited_ = true;
    return false;
  }
  return true;
}

void ChildProcess::terminate() {
  if (terminated_ || !child_) return;
  terminated_ = true;
  if (!pgid_ || exited_) return;
  auto r = child_->try_wait();
  if (!r) return;
  if (*r) {
    exited_ = true;
    return;
  }
  child_->kill_group();
}

std::string ChildProcess::stderr_tail() const {
  if (!stderr_buffer_) return {};
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(stderr_buffer_->mutex);
    copy = stderr_buffer_->bytes;
  }
  return utf8::decode_lossy(copy);
}

pid_t ChildProcess::pid() const { return child_ ? child_->pid() : -1; }

}  // namespace korvel::process
