#include "cli/login_watch.hpp"

#include <signal.h>

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/utf8.hpp"
#include "login/login.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace korvel::cli {

namespace {

namespace asio = boost::asio;
using runtime::Awaitable;
using Await = asio::use_awaitable_t<runtime::Executor>;

void emit(const EventSink& sink, const LoginEventPayload& payload) {
  try {
    if (sink) sink(kLoginEvent, payload.to_json());
  } catch (const std::exception&) {
    // A failed emit is ignored: the sign-in goes on.
  }
}

// Aborts the pump tasks when the watcher ends, also when it is aborted itself, so that no pump
// stays reading a pipe that something outside the group still holds open.
class PumpGroup {
  std::vector<runtime::Task<void>> tasks_;

 public:
  void add(runtime::Task<void> t) { tasks_.push_back(std::move(t)); }
  PumpGroup() = default;
  PumpGroup(const PumpGroup&) = delete;
  PumpGroup& operator=(const PumpGroup&) = delete;
  ~PumpGroup() {
    for (auto& t : tasks_) t.abort();
  }
};

// What the command printed until the prompt was found, and whether it has been sent.
class PromptScanner {
  std::string transcript_;
  bool sent_ = false;
  bool full_ = false;     // the transcript reached its bound: nothing more is parsed
  bool escapes_ = false;  // an ESC was printed, so words may span lines

 public:
  // The prompt, the first time that this line completes one with an https:// link.
  std::optional<login::LoginPrompt> add(std::string_view line) {
    if (sent_ || full_) return std::nullopt;
    if (transcript_.size() + line.size() + 1 > kMaxTranscriptBytes) {
      full_ = true;
      std::string().swap(transcript_);
      return std::nullopt;
    }
    transcript_.append(line).push_back('\n');
    if (line.find('\x1b') != std::string_view::npos) escapes_ = true;
    // Without escape sequences no word spans two lines, so a line without "https://" adds no link
    // and the transcript need not be parsed again.
    if (!escapes_ && line.find("https://") == std::string_view::npos) return std::nullopt;
    auto prompt = login::parse_login_prompt(transcript_);
    // An http:// link alone is a local helper address (Codex names its callback server first),
    // not the sign-in page, and the page opens https links only: wait for an https one.
    if (!prompt || !prompt->url.starts_with("https://")) return std::nullopt;
    sent_ = true;
    std::string().swap(transcript_);
    return prompt;
  }
};

enum class End { done, failed, timeout };

End end_of(const boost::system::result<runtime::ExitStatus, runtime::IoError>& r) {
  return r && r->success() ? End::done : End::failed;
}

LoginEventPayload final_event(const LoginId& id, End end) {
  switch (end) {
    case End::done: return LoginEventPayload::done(id);
    case End::failed: return LoginEventPayload::error(id, "login_failed");
    case End::timeout: break;
  }
  return LoginEventPayload::error(id, "login_timeout");
}

}  // namespace

Awaitable<void> pump_lines(Stream stream, runtime::Sender<std::string> lines) {
  std::vector<char> buf(kPumpBufferBytes);
  std::string pending;
  bool overlong = false;  // the current line passed kMaxLineBytes and is being skipped
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(Await{}));
    std::string_view chunk(buf.data(), n);
    for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      if (!overlong) pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      const bool keep = !overlong && pending.size() <= kMaxLineBytes;
      overlong = false;
      if (keep) {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        if (!utf8::is_valid(pending)) co_return;
        co_await lines.send(std::move(pending));  // false once the watcher is gone: read on
      }
      pending.clear();
    }
    if (!overlong) pending.append(chunk);
    if (pending.size() > kMaxLineBytes) {
      overlong = true;
      std::string().swap(pending);
    }
    if (ec) break;  // end of the stream, a read error, or an abort
  }
  if (!overlong && !pending.empty() && utf8::is_valid(pending)) co_await lines.send(std::move(pending));
}

Awaitable<void> watch_login(EventSink sink, LoginId id, runtime::Child child, std::optional<Stream> out,
                            std::optional<Stream> err, std::optional<std::uint32_t> pid,
                            runtime::Duration deadline) {
  const auto until = runtime::Clock::now() + deadline;
  auto self = co_await asio::this_coro::executor;
  auto queue = runtime::channel<std::string>(kLineQueueCapacity);
  auto tx = std::move(queue.first);
  auto rx = std::move(queue.second);
  PumpGroup pumps;
  for (auto* s : {&out, &err}) {
    if (!*s) continue;
    // On the stream's own executor (the run time), not on this watcher's strand.
    auto ex = (*s)->get_executor();
    pumps.add(runtime::spawn_task(ex, [stream = std::move(**s), tx]() mutable {
      return pump_lines(std::move(stream), std::move(tx));
    }));
  }
  { auto own = std::move(tx); }  // the channel closes once both pumps have ended

  PromptScanner scanner;
  auto take = [&](const std::string& line) {
    auto prompt = scanner.add(line);
    if (!prompt) return;
    emit(sink, LoginEventPayload::url(id, std::move(prompt->url)));
    if (prompt->code) emit(sink, LoginEventPayload::code(id, std::move(*prompt->code)));
  };

  bool lines_open = true;
  std::optional<End> end;
  while (!end) {
    // Lines already queued are taken without a wait each, a bounded batch at a time, and the exit
    // is looked at after every batch, so that neither a flood of lines nor the exit starves.
    std::size_t taken = 0;
    for (; lines_open && taken < kLineQueueCapacity; ++taken) {
      auto line = rx.try_receive();
      if (!line) break;
      take(*line);
    }
    auto now_status = child.try_wait();
    if (!now_status) end = End::failed;
    else if (*now_status) end = end_of(**now_status);
    if (end) break;
    const auto now = runtime::Clock::now();
    if (now >= until) break;
    if (taken == kLineQueueCapacity) {
      co_await asio::post(self, Await{});  // a point where an abort reaches this task
      continue;
    }
    if (lines_open) {
      auto woke = co_await runtime::timeout(runtime::select(rx.receive(), child.wait()), until - now);
      if (!woke) break;
      if (woke->first) {
        if (*woke->first) take(**woke->first);
        else lines_open = false;
      }
      if (woke->second) end = end_of(*woke->second);
    } else {
      auto exited = co_await runtime::timeout(child.wait(), until - now);
      if (!exited) break;
      end = end_of(*exited);
    }
  }

  if (!end) {
    end = End::timeout;
    if (!child.status() && !child.kill()) (void)co_await child.wait();
  }
  emit(sink, final_event(id, *end));
  // Ends whatever the sign-in command left running in its group.
  if (pid) ::kill(-static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace korvel::cli
