// The sign-in status probe: the CLI in a process group of its own, two drains, a time bound,
// and the kill of the whole group when the bound passes.
#include <signal.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/utf8.hpp"
#include "env/env.hpp"
#include "locate/auth.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace korvel::locate::auth {

namespace asio = boost::asio;

namespace {

using DrainResult = boost::system::result<CapturedOutput, runtime::IoError>;

// Takes k = min(n, remaining) from the budget in one compare-and-swap step; the bytes to keep.
std::size_t take_from(std::atomic<std::size_t>& budget, std::size_t n, bool& short_of_n) {
  std::size_t remaining = budget.load();
  std::size_t k = 0;
  do {
    k = std::min(n, remaining);
  } while (!budget.compare_exchange_weak(remaining, remaining - k));
  short_of_n = remaining < n;
  return k;
}

// What the exit and both drains gave, when all three ended within the bound.
struct Finished {
  boost::system::result<runtime::ExitStatus, runtime::IoError> status;
  std::optional<CapturedOutput> out, err;  // none after a read error or when the drain task failed
};

AuthState judge(provider::Provider provider, const Finished& f) {
  if (!f.status || !f.out || !f.err) return AuthState::Unknown;
  const auto& exit = *f.status;
  if (!exit.code) return AuthState::Unknown;  // died by a signal
  if (provider == provider::Provider::Codex) return *exit.code == 0 ? AuthState::LoggedIn : AuthState::LoggedOut;
  if (*exit.code != 0) return AuthState::LoggedOut;
  const auto& captured = *f.out;
  if (captured.truncated) return AuthState::Unknown;
  return classify_claude(exit.code, utf8::decode_lossy(captured.bytes));
}

// A drain as a task of its own; its value is none after a read error.
runtime::Task<std::optional<CapturedOutput>> start_drain(const runtime::Executor& ex,
                                                         asio::posix::stream_descriptor pipe, Budget budget) {
  return runtime::spawn(
      ex, [pipe = std::move(pipe), budget = std::move(budget)]() mutable -> asio::awaitable<std::optional<CapturedOutput>> {
        auto drained = co_await drain(std::move(pipe), std::move(budget));
        if (!drained) co_return std::nullopt;
        co_return std::move(*drained);
      });
}

}  // namespace

asio::awaitable<DrainResult> drain(asio::posix::stream_descriptor pipe, Budget budget) {
  CapturedOutput captured;
  std::array<char, 8192> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return captured;
    if (ec) co_return runtime::IoError::from(ec);
    if (!budget) continue;
    bool short_of_n = false;
    std::size_t k = take_from(*budget, n, short_of_n);
    captured.bytes.append(chunk.data(), k);
    if (short_of_n) captured.truncated = true;
  }
}

asio::awaitable<AuthState> detect(provider::Provider provider, std::filesystem::path program, EnvPairs extra_env,
                                  std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  runtime::SpawnOptions options;
  options.program = program.string();
  options.args = provider == provider::Provider::Codex ? std::vector<std::string>{"login", "status"}
                                                       : std::vector<std::string>{"auth", "status", "--json"};
  options.env = env::child_environment(extra_env);
  options.stdin_mode = runtime::Stdio::null;
  options.stdout_mode = runtime::Stdio::pipe;
  options.stderr_mode = runtime::Stdio::pipe;
  options.new_process_group = true;
  options.kill_on_drop = true;
  auto child = runtime::spawn(ex, options);
  if (!child) co_return AuthState::Unknown;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (!out || !err) co_return AuthState::Unknown;

  Budget budget;
  if (provider == provider::Provider::Claude) budget = std::make_shared<std::atomic<std::size_t>>(kClaudeStatusBudget);
  auto out_task = start_drain(ex, std::move(*out), budget);
  auto err_task = start_drain(ex, std::move(*err), nullptr);  // read to the end, nothing kept

  auto all = [&]() -> asio::awaitable<Finished> {
    auto status = co_await child->wait();
    Finished f{std::move(status), std::nullopt, std::nullopt};
    if (auto out = co_await out_task.join()) f.out = std::move(*out);
    if (auto err = co_await err_task.join()) f.err = std::move(*err);
    co_return f;
  };
  auto finished = co_await runtime::timeout(all(), timeout);

  if (!finished) {
    // The group outlives a child that was already reaped when a grandchild holds the output open.
    ::killpg(child->pid(), SIGKILL);
    if (!child->status() && !child->kill()) co_await child->wait();
  }
  out_task.abort();
  err_task.abort();
  if (!finished) co_return AuthState::Unknown;
  co_return judge(provider, *finished);
}

}  // namespace korvel::locate::auth
