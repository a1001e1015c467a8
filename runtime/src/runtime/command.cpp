#include "runtime/command.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace korvel::runtime {

namespace {

struct Drained {
  std::string bytes;
  bool truncated = false;
  boost::system::error_code error;
};

// Reads the pipe to its end, keeping at most `keep` bytes; the rest is read and dropped.
Awaitable<Drained> drain(boost::asio::posix::stream_descriptor pipe, std::size_t keep) {
  Drained d;
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(buf),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
    if (ec == boost::asio::error::eof) break;
    if (ec) {
      d.error = ec;
      break;
    }
    std::size_t room = keep - d.bytes.size();
    if (n > room) d.truncated = true;
    d.bytes.append(buf.data(), std::min(n, room));
  }
  co_return d;
}

}  // namespace

Awaitable<boost::system::result<CommandOutput, CommandError>> run_command(CommandSpec spec) {
  auto ex = co_await boost::asio::this_coro::executor;
  ChildOptions o;
  o.program = spec.program;
  o.args = spec.args;
  o.env = spec.env;
  o.cwd = spec.cwd;
  o.stdin_mode = Stdio::null;
  o.new_process_group = spec.own_group;
  auto spawned = start_child(ex, o);
  if (!spawned) co_return CommandError{CommandFailure::spawn_failed, spawned.error()};
  Child child = std::move(*spawned);

  auto out_task = spawn_task(ex, [p = std::move(*child.take_stdout()), k = spec.max_stdout_bytes]() mutable {
    return drain(std::move(p), k);
  });
  auto err_task = spawn_task(ex, [p = std::move(*child.take_stderr()), k = spec.max_stderr_bytes]() mutable {
    return drain(std::move(p), k);
  });

  // The child is reaped only once both outputs are at their end: until then its unreaped pid keeps
  // the group id its own, so a time-out can still kill what it left running in the group.
  auto collect = [&]() -> Awaitable<boost::system::result<ExitStatus, IoError>> {
    auto ended = co_await child.ended();
    if (!ended) co_return ended.error();
    co_await out_task.wait();
    co_await err_task.wait();
    co_return co_await child.wait();
  };
  auto finished = co_await timeout(collect(), spec.limit);

  if (!finished) {
    // Kill, reap, and stop the drains (a grandchild outside the group may still hold a pipe).
    if (spec.own_group)
      child.kill_group();
    else
      child.kill();
    co_await child.wait();
    out_task.abort();
    err_task.abort();
    co_await out_task.wait();
    co_await err_task.wait();
    co_return CommandError{CommandFailure::timed_out, {}};
  }
  if (!*finished) co_return CommandError{CommandFailure::wait_failed, finished->error()};
  auto out = out_task.take_result();
  auto err = err_task.take_result();
  if (!out || !err) co_return CommandError{CommandFailure::read_failed, IoError::from(boost::asio::error::operation_aborted)};
  if (out->error) co_return CommandError{CommandFailure::read_failed, IoError::from(out->error)};
  if (err->error) co_return CommandError{CommandFailure::read_failed, IoError::from(err->error)};
  CommandOutput result;
  result.status = **finished;
  result.stdout_bytes = std::move(out->bytes);
  result.stderr_bytes = std::move(err->bytes);
  result.stdout_truncated = out->truncated;
  result.stderr_truncated = err->truncated;
  co_return result;
}

}  // namespace korvel::runtime
