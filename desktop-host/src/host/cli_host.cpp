#include "host/cli_host.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/bytes.hpp"
#include "common/private_dir.hpp"
#include "host/actor.hpp"
#include "launch/launch.hpp"
#include "launch/workdir.hpp"
#include "proxy/server.hpp"
#include "runtime/channel.hpp"
#include "runtime/group_record.hpp"
#include "runtime/task.hpp"
#include "session/session.hpp"

namespace korvel::host {

namespace {

namespace fs = std::filesystem;
using Result = boost::system::result<boost::uuids::uuid, HostError>;

HostError prepare_error(runtime::IoError e) { return HostError::prepare(std::move(e)); }

HostError prepare_error(const boost::system::error_code& ec) { return HostError::prepare(runtime::IoError::from(ec)); }

// A launch failure carried as an I/O error of no particular kind with the launch error's text.
HostError prepare_error(launch::LaunchError e) {
  return HostError::prepare(
      runtime::IoError::with_text(boost::system::errc::make_error_code(boost::system::errc::io_error), std::string(launch::to_string(e))));
}

}  // namespace

SessionIdHash::SessionIdHash() {
  std::array<std::uint8_t, 8> bytes{};
  if (!bytes::random_fill(bytes)) bytes.fill(0x5a);  // keying is a hardening, not a need
  std::memcpy(&key_, bytes.data(), sizeof key_);
}

std::size_t SessionIdHash::operator()(const boost::uuids::uuid& id) const noexcept {
  std::size_t seed = static_cast<std::size_t>(key_);
  boost::hash_range(seed, id.begin(), id.end());
  return seed;
}

bool valid_tool_list(const boost::json::array& tools) {
  if (tools.empty()) return false;
  for (const auto& tool : tools) {
    if (!tool.is_object()) return false;
    const auto* name = tool.get_object().if_contains("name");
    if (!name || !name->is_string()) return false;
  }
  return true;
}

CliHost::CliHost(CliHostConfig config, std::shared_ptr<relay::ToolRelay> relay, runtime::EnvList extra_env,
                 runtime::Executor executor, messages::EnvelopeSender events)
    : config_(std::move(config)),
      extra_env_(std::move(extra_env)),
      relay_(std::move(relay)),
      configured_roots_(config_.history_roots ? std::make_shared<const history::HistoryRoots>(*config_.history_roots)
                                              : nullptr),
      executor_(std::move(executor)),
      events_(std::move(events)) {}

std::pair<CliHost, messages::EnvelopeReceiver> CliHost::create(CliHostConfig config,
                                                             std::shared_ptr<relay::ToolRelay> relay,
                                                             runtime::EnvList extra_env,
                                                             runtime::Executor executor) {
  auto [tx, rx] = runtime::unbounded_channel<messages::Envelope>();
  CliHost host(std::move(config), std::move(relay), std::move(extra_env), std::move(executor), std::move(tx));
  return {std::move(host), std::move(rx)};
}

fs::path CliHost::provider_dir(provider::Provider provider) const {
  return config_.base_dir / std::string(provider::key(provider));
}

std::optional<history::HistoryRoots> CliHost::history_roots() const {
  if (config_.history_roots) return config_.history_roots;
  return history::HistoryRoots::from_env();
}

runtime::Awaitable<Result> CliHost::open_session(provider::Provider provider, fs::path program,
                                                  std::string instructions, boost::json::array tools,
                                                  std::optional<std::string> model,
                                                  std::optional<std::string> resume_id) {
  const bool claude = provider == provider::Provider::Claude;
  // Nothing is created for an unusable tool list.
  if (!valid_tool_list(tools)) co_return HostError::of(HostErrorKind::InvalidTools);
  // The identifier and the working directory (with the work base and its parents).
  const boost::uuids::uuid id = new_uuid();
  const fs::path work_base = this->work_base(provider);
  auto workdir = launch::SessionWorkdir::create(work_base);
  if (!workdir) co_return prepare_error(workdir.error());
  // From here on a failure drops what was built: the server (task aborted, secret removed), the
  // proxy reference and the working directory. The run directory stays for the start-up clean-up.
  // The tool-call gate, and the loopback tool server with its secret file in the run directory.
  auto proxy = relay::TurnProxy::with_timeout(id, std::move(tools), relay_, kToolCallTimeout);
  const fs::path run_dir = provider_dir(provider) / "run" / boost::uuids::to_string(id);
  auto server = proxy::ProxyServer::start(executor_, run_dir, proxy);
  if (!server) co_return prepare_error(server.error());
  // Claude Code reads its instructions from a file (written also when empty).
  std::optional<fs::path> instructions_file;
  if (claude) {
    auto written = launch::write_instructions_file(run_dir, instructions);
    if (!written) co_return prepare_error(written.error());
    instructions_file = *written;
  }
  // How the CLI starts the sidecar: Claude Code gets it as a file, Codex on its command line.
  launch::McpServerConfig mcp{config_.shim_path, "http://127.0.0.1:" + std::to_string(server->addr().port()),
                              server->secret_path()};
  std::optional<fs::path> mcp_file;
  if (claude) {
    auto written = launch::write_mcp_config_file(run_dir, mcp);
    if (!written) co_return prepare_error(written.error());
    mcp_file = *written;
  }
  // The bridge session; its CLI starts with the first turn.
  launch::LaunchSpec spec;
  spec.program = std::move(program);
  spec.workdir = workdir->path();
  spec.mcp = std::move(mcp);
  spec.model = std::move(model);
  spec.resume_id = std::move(resume_id);
  spec.instructions_file = std::move(instructions_file);
  spec.mcp_config_file = std::move(mcp_file);
  spec.run_dir = run_dir;
  session::Session session(provider, std::move(spec), config_.idle_timeout, extra_env_);
  // The command channel, the history context and the reap interval.
  auto [commands_tx, commands_rx] = runtime::channel<messages::SessionCommand>(messages::kCommandCapacity);
  std::shared_ptr<const history::HistoryRoots> roots = configured_roots_;
  if (!roots) {
    if (auto from_env = history_roots()) roots = std::make_shared<const history::HistoryRoots>(std::move(*from_env));
  }
  // The actor owns everything from here on; the host keeps its task only for the exit's shutdown.
  Actor::Parts parts{.server = std::move(*server),
                     .session = std::move(session),
                     .run_dir = run_dir,
                     .preamble = std::move(instructions),
                     .history_roots = std::move(roots),
                     .reap_interval = reap_interval(config_.idle_timeout),
                     .workdir = std::move(*workdir),
                     .proxy = proxy,
                     .events = events_,
                     .session_id = id,
                     .provider = provider};
  auto actor = std::make_unique<Actor>(std::move(parts));
  std::erase_if(actors_, [](const runtime::Task<void>& t) { return t.is_finished(); });
  actors_.push_back(runtime::spawn_task(executor_, [actor = std::move(actor), rx = std::move(commands_rx)]() mutable {
    return Actor::run(std::move(actor), std::move(rx));
  }));
  // The page reaches the session through its handle from now on.
  sessions_.insert_or_assign(id, SessionHandle{std::move(commands_tx), std::move(proxy)});
  co_return id;
}

runtime::Awaitable<void> CliHost::close_all() {
  SessionMap taken = std::move(sessions_);
  sessions_ = SessionMap();
  while (!taken.empty()) {
    auto entry = taken.extract(taken.begin());  // the handle is dropped after its send
    messages::CommandSender commands = std::move(entry.mapped().commands);
    messages::SessionCommand close{messages::SessionCommand::Close{false}};
    if (commands.try_send(std::move(close)) != runtime::TrySend::full) continue;
    // A full channel: the close waits for room on its own, so the caller (who holds the host) does not
    // wait on the session.
    boost::asio::co_spawn(
        executor_,
        [commands = std::move(commands)]() -> runtime::Awaitable<void> {
          messages::SessionCommand close{messages::SessionCommand::Close{false}};
          (void)co_await commands.send(std::move(close));
        },
        boost::asio::detached);
  }
  co_return;
}

runtime::Awaitable<void> CliHost::shutdown(runtime::Duration limit) {
  const auto deadline = runtime::Clock::now() + limit;
  co_await close_all();
  std::vector<runtime::Task<void>> actors = std::move(actors_);
  actors_.clear();
  for (auto& actor : actors) {
    const auto left = std::max<runtime::Duration>(deadline - runtime::Clock::now(), runtime::Duration::zero());
    const bool finished = co_await actor.wait_for(left);
    if (!finished) actor.abort();
  }
  // An aborted actor unwinds at its current wait, killing its CLI and removing its directories.
  for (auto& actor : actors) (void)co_await actor.wait_for(kAbortedActorGrace);
}

boost::system::result<std::uint64_t, runtime::IoError> CliHost::delete_all_history(provider::Provider provider) const {
  auto roots = history_roots();
  if (!roots) return std::uint64_t{0};
  return history::delete_history(provider, *roots, work_base(provider), std::nullopt);
}

void remove_stale_session_dirs(const fs::path& base_dir) {
  // CLI groups that a killed earlier run left running go first, while their records are there.
  for (const char* provider : {"claude", "codex"}) runtime::kill_recorded_groups(base_dir / provider / "run");
  for (const char* provider : {"claude", "codex"}) {
    for (const char* sub : {"run", "work"}) {
      std::error_code ec;
      fs::remove_all(base_dir / provider / sub, ec);
    }
  }
  // Folders readable by others become owner-only.
  (void)private_dir::restrict(base_dir);
  for (const char* provider : {"claude", "codex"}) (void)private_dir::restrict(base_dir / provider);
}

}  // namespace korvel::host
