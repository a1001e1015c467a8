// CliHost: the owner of every chat session of the program. It opens sessions (building everything a
// session owns and handing it to the session's actor), keeps one SessionHandle per open session,
// closes them all, and deletes a provider's stored CLI history.
//
// How the shell uses it:
//   auto [host, envelopes] = host::CliHost::create(config, relay, {}, runtime.executor());
//   // keep `host` behind an async mutex; give `envelopes` to the event forwarder.
//   auto id = co_await host.open_session(provider, exe, instructions, tools, model, resume);
//   auto& handle = host.sessions().at(*id);      // then put SessionCommands on handle.commands
//   co_await host.close_all();                    // sign-out (after setting every proxy's signed_out)
//   co_await host.shutdown(limit);                // exit
//
// Invariants: the host has no lock of its own; it must be used by one caller at a time (the shell's
// host mutex). It never waits for an actor, except shutdown() at program exit, for a bounded time:
// actors end by themselves once they receive Close or their command channel loses its last sender,
// and each removes what its session left on disk. A failed open releases what it built (tool server
// and secret file, working directory).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/system/result.hpp>
#include <boost/uuid/uuid.hpp>

#include "messages/command.hpp"
#include "messages/envelope.hpp"
#include "messages/error.hpp"
#include "history/history.hpp"
#include "provider/provider.hpp"
#include "relay/relay.hpp"
#include "relay/turn_proxy.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/task.hpp"
#include "session/claude.hpp"

namespace korvel::host {

using messages::HostError;
using messages::HostErrorKind;

// The settings the shell's setup step gives the host.
struct CliHostConfig {
  std::filesystem::path base_dir;   // root of all session directories: the app data dir joined with "cli"
  std::filesystem::path shim_path;  // the korvel-mcp executable, written into each MCP configuration
  std::optional<history::HistoryRoots> history_roots;  // none: read from the environment when needed
  runtime::Duration idle_timeout;   // idle time after which a session's CLI process may be stopped
};

// What the host keeps per open session. Dropping it drops one sender of the command channel; when
// none is left the actor shuts the session down.
struct SessionHandle {
  messages::CommandSender commands;            // the only way to reach the actor (capacity 8)
  std::shared_ptr<relay::TurnProxy> proxy;   // sign-out sets its signed_out flag
};

// A hasher of session identifiers keyed with random bytes drawn once per map.
class SessionIdHash {
  std::uint64_t key_;

 public:
  SessionIdHash();
  std::size_t operator()(const boost::uuids::uuid& id) const noexcept;
};

using SessionMap = std::unordered_map<boost::uuids::uuid, SessionHandle, SessionIdHash>;

// How long shutdown() waits for the actors it had to abort.
inline constexpr std::chrono::milliseconds kAbortedActorGrace{250};

// The per-call time-out every session's TurnProxy gets.
inline constexpr std::chrono::seconds kToolCallTimeout{30};

class CliHost {
  CliHostConfig config_;
  runtime::EnvList extra_env_;
  std::shared_ptr<relay::ToolRelay> relay_;
  std::shared_ptr<const history::HistoryRoots> configured_roots_;  // config_.history_roots, shared by the sessions
  runtime::Executor executor_;  // the run time's executor: actors and tool servers run on it
  SessionMap sessions_;
  messages::EnvelopeSender events_;
  std::vector<runtime::Task<void>> actors_;  // the actors' tasks, for shutdown(); finished ones pruned

  CliHost(CliHostConfig config, std::shared_ptr<relay::ToolRelay> relay, runtime::EnvList extra_env,
          runtime::Executor executor, messages::EnvelopeSender events);

 public:
  // The host with no sessions, and the receiving end of its unbounded envelope channel (every actor
  // sends into it). `extra_env` is added to the environment of every CLI child; `executor` is the run
  // time's executor (not a strand). Cannot fail.
  static std::pair<CliHost, messages::EnvelopeReceiver> create(CliHostConfig config,
                                                            std::shared_ptr<relay::ToolRelay> relay,
                                                            runtime::EnvList extra_env,
                                                            runtime::Executor executor);

  CliHost(CliHost&&) noexcept = default;
  CliHost& operator=(CliHost&&) noexcept = default;

  // Opens a session and starts its actor; the new session's identifier. `program` is the executable
  // the readiness check found; model and resume identifier pass on unchecked (the CLI launch checks
  // them at the first turn). No CLI process is started here. Fails with InvalidTools (the list is
  // empty or an entry is not an object with a string "name"; nothing created) or Prepare (a file or
  // network step failed; what was built is released, a run directory already made stays for the next
  // start-up's clean-up).
  runtime::Awaitable<boost::system::result<boost::uuids::uuid, HostError>> open_session(
      provider::Provider provider, std::filesystem::path program, std::string instructions,
      boost::json::array tools, std::optional<std::string> model, std::optional<std::string> resume_id);

  // Takes every session out of the map and sends each Close without history deletion (a full channel
  // gets it from a task of its own once there is room; an ended actor is skipped). Waits neither for
  // room nor for the shutdowns.
  runtime::Awaitable<void> close_all();

  // Program exit: close_all(), then waits for the actors to finish their shutdown, for at most
  // `limit`; those still running then are aborted (unwinding kills their CLI and removes their
  // directories) and given kAbortedActorGrace more.
  runtime::Awaitable<void> shutdown(runtime::Duration limit);

  // The configured roots, else HistoryRoots::from_env() (none without a home directory).
  std::optional<history::HistoryRoots> history_roots() const;

  // Deletes the stored CLI history of every session under the provider's work base; the number of
  // deleted entries, 0 without history roots. Blocking (file-system walk): run it on the blocking pool.
  boost::system::result<std::uint64_t, runtime::IoError> delete_all_history(provider::Provider provider) const;

  // The open sessions: the page commands look handles up, remove one before closing it, and set
  // every proxy's signed_out flag.
  SessionMap& sessions() { return sessions_; }
  const SessionMap& sessions() const { return sessions_; }
  const CliHostConfig& config() const { return config_; }

  // base_dir/"claude" or base_dir/"codex", and its "work" and "run" directories.
  std::filesystem::path provider_dir(provider::Provider provider) const;
  std::filesystem::path work_base(provider::Provider provider) const { return provider_dir(provider) / "work"; }
};

// Kills the CLI groups recorded in the run directories that are still ours (runtime::
// kill_recorded_groups), then removes base_dir/claude/run, base_dir/claude/work, base_dir/codex/run
// and base_dir/codex/work, recursively, in that order; every failure (a missing directory too) is
// ignored. Called once at start-up, before CliHost::create.
void remove_stale_session_dirs(const std::filesystem::path& base_dir);

// Whether a tool list is usable: non-empty, and every entry an object whose "name" is a string.
bool valid_tool_list(const boost::json::array& tools);

}  // namespace korvel::host
