// Test support for the host and its actors against the fake CLIs: a run time, a temporary base
// directory, a recording tool relay, blocking helpers that drive the host as the shell would (one
// caller at a time), envelope collection, and the checks that no process, directory or secret file
// outlives a session.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "testing/fake_log.hpp"
#include "testing/run.hpp"
#include "host/actor.hpp"
#include "host/cli_host.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace korvel::host::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using messages::Envelope;
using messages::HostEvent;
using messages::SessionCommand;
using provider::Provider;
using runtime::Awaitable;

inline std::string fixture_path(const char* name) {
  return std::string(KORVEL_BINARY_DIR) + "/cli-bridge/tests/fixtures/fixture_" + name;
}
inline std::string shim_path() { return std::string(KORVEL_BINARY_DIR) + "/mcp-shim/korvel-mcp"; }
inline std::string fake_for(Provider p) { return fixture_path(p == Provider::Codex ? "fake_codex" : "fake_claude"); }

// A relay that answers every call at once with {"echo":<arguments>} and records it.
class RecordingRelay : public relay::ToolRelay {
 public:
  boost::asio::awaitable<relay::ToolResult> relay(relay::ToolCall call) override {
    bj::object o;
    o["echo"] = json::read(call.arguments).value();
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    co_return relay::ToolResult(std::move(o), true);
  }
  std::vector<relay::ToolCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<relay::ToolCall> calls_;
};

using korvel::testing::fake_log::LogRecord;

using korvel::testing::fake_log::process_gone;

// Polls a condition that has no signal of its own (a process's end, an idle reap) with a generous bound.
template <class F>
bool eventually(F&& done, std::chrono::seconds bound = 30s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Live processes whose environment mentions `needle` (the sidecars started for our sessions).
inline std::vector<pid_t> processes_with_env(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(needle) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!process_gone(pid)) out.push_back(pid);
  }
  return out;
}

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names of the entries of a directory (empty when it does not exist).
inline std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

inline const event::TurnDone* turn_done(const Envelope& e) {
  const auto* b = std::get_if<HostEvent::Bridge>(&e.event.value);
  return b ? std::get_if<event::TurnDone>(&b->event) : nullptr;
}

// A short name for each envelope, for sequence assertions: the bridge event's kind, or the host's.
inline std::string kind(const Envelope& e) {
  static const char* const bridge[] = {"session", "init",       "text",      "thinking", "tool_use",
                                       "tool_result", "usage", "permission", "turn_done", "other"};
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, HostEvent::Bridge>) return bridge[v.event.index()];
        else if constexpr (std::is_same_v<T, HostEvent::Violation>) return "violation:" + v.kind;
        else if constexpr (std::is_same_v<T, HostEvent::TurnError>) return "turn_error:" + v.code;
        else return "resumable";
      },
      e.event.value);
}

inline std::vector<Envelope> join(std::vector<Envelope> a, std::vector<Envelope> b) {
  for (auto& e : b) a.push_back(std::move(e));
  return a;
}

inline std::vector<std::string> kinds(const std::vector<Envelope>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(kind(e));
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::RuntimeOptions{3, 2}};
  fs::path dir_;
  fs::path base_;
  fs::path log_;
  std::shared_ptr<RecordingRelay> relay_ = std::make_shared<RecordingRelay>();
  std::optional<CliHost> host_;
  std::optional<messages::EnvelopeReceiver> envelopes_;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    base_ = dir_ / "data" / "cli";
    log_ = dir_ / "fake.log";
  }

  void TearDown() override {
    if (host_) finish();
    expect_nothing_left();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  history::HistoryRoots roots() const { return {dir_ / "claude-home", dir_ / "codex-home"}; }

  CliHostConfig config(runtime::Duration idle = 600s) const {
    return CliHostConfig{base_, shim_path(), roots(), idle};
  }

  // The fakes' environment: the log and, when given, the script of each provider.
  runtime::EnvList env(const std::string& claude_script = {}, const std::string& codex_script = {}) const {
    runtime::EnvList e{{"FAKE_CLI_LOG", log_.string()}};
    if (!claude_script.empty()) e.emplace_back("FAKE_CLAUDE_SCRIPT", claude_script);
    if (!codex_script.empty()) e.emplace_back("FAKE_CODEX_SCRIPT", codex_script);
    return e;
  }

  void make_host(CliHostConfig cfg, runtime::EnvList extra) {
    auto [host, rx] = CliHost::create(std::move(cfg), relay_, std::move(extra), rt_.executor());
    host_.emplace(std::move(host));
    envelopes_.emplace(std::move(rx));
  }

  // Runs a coroutine on a strand of the run time and waits for its value.
  template <class F>
  auto block(F&& body) {
    return korvel::testing::run_on(rt_.make_strand(), std::forward<F>(body));
  }

  static bj::array tools(std::initializer_list<const char*> names = {"echo"}) {
    bj::array a;
    for (const char* n : names) {
      bj::object o;
      o["name"] = n;
      o["description"] = std::string("tool ") + n;
      o["input_schema"] = bj::parse(R"({"type":"object"})");
      a.push_back(std::move(o));
    }
    return a;
  }

  boost::system::result<boost::uuids::uuid, HostError> open(Provider p, bj::array t = tools(),
                                                            std::string instructions = "be brief",
                                                            std::optional<std::string> resume = std::nullopt,
                                                            std::string program = {}) {
    if (program.empty()) program = fake_for(p);
    return block([&]() -> Awaitable<boost::system::result<boost::uuids::uuid, HostError>> {
      std::optional<std::string> model;
      if (p == Provider::Claude) model = "sonnet";
      co_return co_await host_->open_session(p, program, instructions, std::move(t), std::move(model),
                                             std::move(resume));
    });
  }

  boost::uuids::uuid open_ok(Provider p, std::string instructions = "be brief",
                             std::optional<std::string> resume = std::nullopt) {
    auto r = open(p, tools(), std::move(instructions), std::move(resume));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : boost::uuids::uuid{};
  }

  // Puts a command on the session's channel (as the page commands do); false when it is closed.
  bool command(const boost::uuids::uuid& id, SessionCommand c) {
    auto sender = host_->sessions().at(id).commands;
    return block([&]() -> Awaitable<bool> { co_return co_await sender.send(std::move(c)); });
  }

  // cli_send: the actor's answer (SessionClosed when it dropped the reply unanswered).
  messages::TurnReply send(const boost::uuids::uuid& id, std::string text, std::string context = {}) {
    auto [tx, rx] = runtime::oneshot<messages::TurnReply>();
    if (!command(id, SessionCommand{SessionCommand::Send{std::move(text), std::move(context), std::move(tx)}}))
      return HostError::of(HostErrorKind::SessionClosed);
    auto answer = block([&]() -> Awaitable<std::optional<messages::TurnReply>> { co_return co_await rx.receive(); });
    if (!answer) return HostError::of(HostErrorKind::SessionClosed);
    return std::move(*answer);
  }

  boost::uuids::uuid send_ok(const boost::uuids::uuid& id, std::string text, std::string context = {}) {
    auto r = send(id, std::move(text), std::move(context));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : boost::uuids::uuid{};
  }

  void interrupt(const boost::uuids::uuid& id) { EXPECT_TRUE(command(id, SessionCommand{SessionCommand::Interrupt{}})); }

  // cli_session_close: the handle is taken out of the map, then Close is sent on it.
  void close(const boost::uuids::uuid& id, bool delete_history = false) {
    auto node = host_->sessions().extract(id);
    ASSERT_FALSE(node.empty());
    block([&]() -> Awaitable<void> {
      SessionCommand c{SessionCommand::Close{delete_history}};
      (void)co_await node.mapped().commands.send(std::move(c));
    });
  }

  // The next envelope (fails the test after a long wait; none once every sender is gone).
  std::optional<Envelope> next() {
    auto got = block([&]() -> Awaitable<std::optional<std::optional<Envelope>>> {
      co_return co_await runtime::timeout(envelopes_->receive(), 60s);
    });
    if (!got) {
      ADD_FAILURE() << "no envelope within 60 s";
      return std::nullopt;
    }
    return std::move(*got);
  }

  // Envelopes up to and including the next bridge turn-done envelope.
  std::vector<Envelope> until_turn_done() {
    std::vector<Envelope> out;
    while (auto e = next()) {
      out.push_back(std::move(*e));
      if (turn_done(out.back())) break;
    }
    return out;
  }

  // Closes every session, drops the host and collects every envelope still to come: the channel ends
  // only when every actor has finished its shutdown and released everything it owned.
  std::vector<Envelope> finish() {
    block([&]() -> Awaitable<void> { co_await host_->close_all(); });
    host_.reset();
    std::vector<Envelope> rest;
    while (auto e = next()) rest.push_back(std::move(*e));
    return rest;
  }

  std::vector<LogRecord> log() const { return korvel::testing::fake_log::read(log_); }

  std::vector<std::string> logged(const std::string& key) const { return korvel::testing::fake_log::logged(log(), key); }

  std::vector<std::vector<std::string>> starts() const { return korvel::testing::fake_log::starts(log()); }

  std::set<pid_t> fake_pids() const {
    std::set<pid_t> pids;
    for (const auto& r : log()) pids.insert(r.pid);
    return pids;
  }

  // No fake CLI, no sidecar of ours, no session directory and no secret file is left.
  void expect_nothing_left() {
    for (pid_t pid : fake_pids()) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "fake CLI " << pid;
    EXPECT_TRUE(eventually([&] { return processes_with_env(dir_.string()).empty(); })) << "a sidecar outlived its session";
    for (const char* p : {"claude", "codex"}) {
      EXPECT_EQ(entries(base_ / p / "run"), std::set<std::string>{}) << p;
      EXPECT_EQ(entries(base_ / p / "work"), std::set<std::string>{}) << p;
    }
  }
};

}  // namespace korvel::host::testing
