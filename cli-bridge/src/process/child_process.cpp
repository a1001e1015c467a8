#include "process/child_process.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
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
#include <boost/system/system_error.hpp>

#include "common/utf8.hpp"
#include "env/env.hpp"

namespace korvel::process {

struct ReaderState {
  BatchPool pool;  // the stdout reader's batches; next_line() gives back the ones it has used up
  mutable std::mutex mutex;  // guards everything below
  std::string stderr_bytes;
  bool stderr_complete = false;  // the stderr reader has ended: `stderr_bytes` is all the child wrote
  // While the stdout reader waits for `stderr_complete`: its timer, which the stderr reader cancels
  // on the stdout reader's strand when it ends.
  std::shared_ptr<boost::asio::steady_timer> drain_wait;
  runtime::Executor drain_ex;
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
  std::shared_ptr<ReaderState> state_;

 public:
  explicit StderrDone(std::shared_ptr<ReaderState> state) : state_(std::move(state)) {}
  StderrDone(const StderrDone&) = delete;
  StderrDone& operator=(const StderrDone&) = delete;
  ~StderrDone() {
    std::shared_ptr<boost::asio::steady_timer> waiting;
    runtime::Executor ex;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stderr_complete = true;
      waiting = std::move(state_->drain_wait);
      ex = std::move(state_->drain_ex);
    }
    if (waiting) boost::asio::post(ex, [t = std::move(waiting)] { t->cancel(); });
  }
};

// The end of stdout is what makes the session classify a crash from the stderr tail, so the line
// queue closes only once the stderr reader has read to its end too. A grandchild that escaped the
// kill may hold stderr open for ever: the wait is bounded.
Awaitable<void> wait_for_stderr_end(const std::shared_ptr<ReaderState>& state) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, kStderrDrainLimit);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stderr_complete) co_return;
    state->drain_wait = timer;
    state->drain_ex = ex;
  }
  // Ends at the bound, at the stderr reader's cancel (posted to this strand, so never before this
  // wait has started), or when the task is aborted.
  co_await timer->async_wait(kTuple);
}

Awaitable<void> read_stdout(Pipe pipe, runtime::Sender<LineBatch> lines, std::size_t max_line_bytes,
                            std::shared_ptr<ReaderState> state) {
  LineSplitter splitter(max_line_bytes);
  LineBatch batch = state->pool.take();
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
      co_await wait_for_stderr_end(state);
      co_return;
    }
    splitter.feed(n, batch);
    if (batch.lines.empty()) continue;
    // Every line of this read in one hand-over: one lock and at most one wake-up for all of them.
    LineBatch full = std::exchange(batch, state->pool.take());
    if (!co_await lines.send(std::move(full))) co_return;
  }
  batch.clear();
  splitter.finish(batch);
  if (!batch.lines.empty() && !co_await lines.send(std::move(batch))) co_return;
  co_await wait_for_stderr_end(state);
}

Awaitable<void> read_stderr(Pipe pipe, std::shared_ptr<ReaderState> state) {
  StderrDone done(state);
  std::array<char, kStderrReadBytes> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(buf), kTuple);
    if (ec) co_return;
    std::lock_guard<std::mutex> lock(state->mutex);
    std::string& tail = state->stderr_bytes;
    if (tail.size() + n > kStderrTailBytes) {
      std::size_t excess = tail.size() + n - kStderrTailBytes;
      if (excess >= tail.size()) {
        // The new chunk alone fills the tail (only possible when the chunk exceeds the cap).
        tail.assign(buf.data() + (n > kStderrTailBytes ? n - kStderrTailBytes : 0), std::min(n, kStderrTailBytes));
        continue;
      }
      tail.erase(0, excess);
    }
    tail.append(buf.data(), n);
  }
}

// The generic child that runs a ProcessSpec: every stream piped, a process group of its own, and
// killed when dropped.
runtime::ChildOptions child_options(ProcessSpec& spec) {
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
  return o;
}

runtime::IoError not_piped(const char* text) {
  return runtime::IoError::with_text(make_error_code(boost::system::errc::io_error), text);
}

}  // namespace

ChildProcess::ChildProcess(runtime::Child child)
    : child_(std::make_unique<runtime::Child>(std::move(child))),
      stdin_(child_->take_stdin()),
      pgid_(static_cast<std::uint32_t>(child_->pid())) {}

ChildProcess::~ChildProcess() {
  if (!child_) return;
  terminate();
  stdin_.reset();
  lines_.reset();
  // The readers would end by themselves once the pipes close; stop them now in case an escaped
  // grandchild keeps a pipe open.
  stdout_reader_.abort();
  stderr_reader_.abort();
  child_.reset();
}

boost::system::result<ChildProcess, runtime::IoError> ChildProcess::start(const runtime::Executor& ex,
                                                                          ProcessSpec spec) {
  auto child = runtime::start_child(ex, child_options(spec));
  if (!child) return child.error();
  auto out = child->take_stdout();
  if (!out) return not_piped("child stdout was not piped");
  auto err = child->take_stderr();
  if (!err) return not_piped("child stderr was not piped");
  // Best effort: past the user's limit on pipe memory the pipe keeps its size.
  (void)::fcntl(out->native_handle(), F_SETPIPE_SZ, kStdoutPipeBytes);

  ChildProcess process(std::move(*child));
  process.spawn_readers(ex, std::move(*out), std::move(*err), spec.max_line_bytes);
  // Best effort: a record that cannot be written does not stop the CLI.
  if (spec.group_record_dir) {
    auto record = runtime::GroupRecord::write(*spec.group_record_dir, process.pid());
    if (record) process.group_record_.emplace(std::move(*record));
  }
  return process;
}

void ChildProcess::spawn_readers(const runtime::Executor& ex, Pipe out, Pipe err, std::size_t max_line_bytes) {
  auto [tx, rx] = runtime::channel<LineBatch>(kLineQueueCapacity);
  lines_.emplace(std::move(rx));
  readers_ = std::make_shared<ReaderState>();
  readers_->stderr_bytes.reserve(kStderrTailBytes);
  // On the caller's strand (a session's actor reads its lines there), so that handing over a batch
  // wakes no other thread.
  stdout_reader_ = runtime::spawn_task_on(
      runtime::as_strand(ex), [p = std::move(out), tx = std::move(tx), max = max_line_bytes, s = readers_]() mutable {
        return read_stdout(std::move(p), std::move(tx), max, std::move(s));
      });
  stderr_reader_ = runtime::spawn_task(ex, [p = std::move(err), s = readers_]() mutable {
    return read_stderr(std::move(p), std::move(s));
  });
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
  if (batch_.bytes && readers_) readers_->pool.give(std::move(batch_));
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
  if (!readers_) return {};
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(readers_->mutex);
    copy = readers_->stderr_bytes;
  }
  return utf8::decode_lossy(copy);
}

pid_t ChildProcess::pid() const { return child_ ? child_->pid() : -1; }

}  // namespace korvel::process
