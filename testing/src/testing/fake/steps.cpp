#include "testing/fake/steps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "common/json.hpp"
#include "testing/fake/log.hpp"
#include "testing/fake/output.hpp"

namespace fake {
namespace {

using Arg = const std::string&;

[[noreturn]] void crash() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);  // no core file in the session's directory
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::_Exit(139);
}

// Lines that are not JSON objects, bytes that are not UTF-8, and JSON of the wrong shapes.
void garbage(Arg arg) {
  static const char* const junk[] = {"not json at all", "{\"type\":", "[1,2,3]", "42", "\"text\"", "null",
                                     "\xff\xfe\x80 broken bytes", "{\"type\":17}", "{\"no_type\":true}", "   "};
  std::uint64_t n = to_count(arg, 10);
  for (std::uint64_t i = 0; i < n; ++i) out_line(junk[i % (sizeof junk / sizeof *junk)]);
}

// "flood <count> [pad bytes]": numbered text lines "f0", "f1", ... as fast as the pipe takes them.
void flood(const TextLine& text_line, Arg arg) {
  auto [count, rest] = split_word(arg);
  std::uint64_t n = to_count(count, 1000);
  std::string pad(to_count(rest, 0), '.');
  std::string buf;
  for (std::uint64_t i = 0; i < n; ++i) {
    buf += text_line("f" + std::to_string(i) + pad);
    buf += '\n';
    if (buf.size() > 65536) {
      out_bytes(buf);
      buf.clear();
    }
  }
  out_bytes(buf);
}

// A process of the CLI's own (a tool command, say) that sleeps in the CLI's group holding its
// pipes; logged as {"cli":"grandchild","pid":<its pid>,"parent":<the fake's pid>}.
void grandchild() {
  pid_t g = ::fork();
  if (g == 0) {
    ::alarm(600);  // the bound only keeps a stray one from living on
    for (;;) ::pause();
  }
  if (g > 0) {
    std::string r;
    korvel::json::ObjectWriter w(r);
    w.string("cli", "grandchild").number("pid", static_cast<std::uint64_t>(g));
    w.number("parent", static_cast<std::uint64_t>(::getpid()));
    w.close();
    log_record(r);
  }
}

// "slow-read [ms]": takes one byte of standard input every ms milliseconds (default 1000) and does
// nothing else; ends when the input ends.
[[noreturn]] void slow_read(Arg arg) {
  const auto gap = std::chrono::milliseconds(to_count(arg, 1000));
  for (char byte; ::read(0, &byte, 1) == 1;) std::this_thread::sleep_for(gap);
  std::_Exit(0);
}

constexpr StepRow<const TextLine> kSharedSteps[] = {
    {"stderr", [](const TextLine&, Arg a) { err_text(a); }},
    {"exit", [](const TextLine&, Arg a) { std::_Exit(static_cast<int>(to_count(a, 0))); }},
    {"crash", [](const TextLine&, Arg) { crash(); }},
    {"garbage", [](const TextLine&, Arg a) { garbage(a); }},
    // One over-long line that would be a valid event if it were delivered.
    {"bigline", [](const TextLine& line, Arg a) { out_line(line(std::string(to_count(a, 20u << 20), 'x'))); }},
    {"flood", flood},
    {"close-stdout", [](const TextLine&, Arg) { ::close(1); }},
    {"close-stdin", [](const TextLine&, Arg) { ::close(0); }},
    {"grandchild", [](const TextLine&, Arg) { grandchild(); }},
    {"slow-read", [](const TextLine&, Arg a) { slow_read(a); }},
    // "pipe-size <bytes>": sets the capacity of the pipe on standard input (a page at least).
    {"pipe-size", [](const TextLine&, Arg a) { ::fcntl(0, F_SETPIPE_SZ, static_cast<int>(to_count(a, 4096))); }},
    {"pause", [](const TextLine&, Arg) { pause_until_killed(); }},
};

}  // namespace

void pause_until_killed() {
  std::this_thread::sleep_for(std::chrono::seconds(600));
  std::_Exit(0);
}

bool run_shared_step(const Step& step, const TextLine& text_line) {
  const auto* row = find_step(kSharedSteps, step.op);
  if (!row) return false;
  row->run(text_line, step.arg);
  return true;
}

}  // namespace fake
