// The watcher of one CLI sign-in: reads what the sign-in command prints, sends its link and device
// code to the page, reports how the command ended, and kills its process group at the end.
//
// Invariants: the watcher owns the child and its two pump tasks. However it ends (the final event,
// or an abort by cancel_login) the pumps are aborted and the child is killed with its group
// (an aborted watcher drops the child, whose handle kills the group), so nothing of the sign-in
// is left running. Memory and work stay bounded whatever the command prints: lines beyond
// kMaxLineBytes are dropped by the pumps, at most kLineQueueCapacity lines wait for the watcher
// (the pumps then wait, and so does the command on its full pipe), and a transcript that would pass
// kMaxTranscriptBytes before a link was found is given up: no link is looked for after that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "cli/login_event.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/channel.hpp"
#include "runtime/child.hpp"

namespace korvel::cli {

using Stream = boost::asio::posix::stream_descriptor;

inline constexpr std::chrono::seconds kLoginDeadline{300};
inline constexpr std::size_t kPumpBufferBytes = 8192;
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kLineQueueCapacity = 64;
inline constexpr std::size_t kMaxTranscriptBytes = 64 * 1024;

// Reads `stream` line by line ("\n" ends a line; it and a "\r" just before it are removed; a last
// line without "\n" counts too) and sends each line on `lines`, waiting while the queue is full. A
// failed send (the watcher has ended) is ignored. A line longer than kMaxLineBytes is dropped.
// Ends at the end of the stream, at a read error, or at a line that is not valid UTF-8.
runtime::Awaitable<void> pump_lines(Stream stream, runtime::Sender<std::string> lines);

// Watches one sign-in until the command ends or `deadline` passes (kLoginDeadline for the page):
// at most one url event (the first https:// link) right followed by at most one code event, then
// one final event (done on exit status 0, error "login_failed" on any other end, error
// "login_timeout" when the deadline passed and the command was killed), then SIGKILL to the
// process group `pid` when it is known.
runtime::Awaitable<void> watch_login(EventSink sink, LoginId id, runtime::Child child, std::optional<Stream> out,
                                     std::optional<Stream> err, std::optional<std::uint32_t> pid,
                                     runtime::Duration deadline);

}  // namespace korvel::cli
