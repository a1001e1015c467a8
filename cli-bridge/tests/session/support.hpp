// Test support for sessions driven against the fake CLIs: a run time, a temporary work directory,
// the fakes' record log, a coroutine runner and the check that no fake outlives its test.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "testing/event_print.hpp"
#include "testing/fake_log.hpp"
#include "testing/processes.hpp"
#include "testing/run.hpp"
#include "common/json.hpp"
#include "launch/launch.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "session/session.hpp"

namespace korvel::session::testing {

using event::BridgeEvent;
using runtime::Awaitable;

inline std::string fixture_path(const char* name) {
  return std::string(KORVEL_BINARY_DIR) + "/cli-bridge/tests/fixtures/fixture_" + name;
}
inline std::string sample_path(const std::string& rel) { return std::string(KORVEL_SAMPLES_DIR) + "/" + rel; }

using korvel::testing::fake_log::LogRecord;

// The sanitizers keep freed memory resident (ASan's quarantine, TSan's shadow and delayed frees), so
// peak memory means something only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMeasuresMemory = false;
#else
inline constexpr bool kMeasuresMemory = true;
#endif

// Peak resident memory of this test process, in bytes.
inline std::size_t peak_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Index of a variant alternative, for compact assertions on event sequences.
template <class T>
constexpr std::size_t tag() {
  return BridgeEvent(std::in_place_type<T>).index();
}

inline std::vector<std::size_t> tags(const std::vector<BridgeEvent>& events) {
  std::vector<std::size_t> out;
  for (const auto& e : events) out.push_back(e.index());
  return out;
}

inline std::optional<std::string> turn_error(const BridgeEvent& e) {
  const auto* done = std::get_if<event::TurnDone>(&e);
  return done ? done->error : std::optional<std::string>("<not a TurnDone>");
}

// The texts of the Text events, in order.
inline std::vector<std::string> texts(const std::vector<BridgeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* t = std::get_if<event::Text>(&e)) out.push_back(t->text);
  return out;
}

// Every event of the running turn up to and including its TurnDone (or until none comes).
inline Awaitable<std::vector<BridgeEvent>> collect_turn(Session& s) {
  std::vector<BridgeEvent> out;
  while (auto ev = co_await s.next_event()) {
    out.push_back(std::move(*ev));
    if (std::holds_alternative<event::TurnDone>(out.back())) break;
  }
  co_return out;
}

using korvel::testing::fake_log::process_gone;

class SessionTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
  std::filesystem::path dir_;
  std::filesystem::path log_;

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ / "fake.log";
    std::filesystem::create_directory(dir_ / "work");
  }

  void TearDown() override {
    expect_no_survivors();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Every fake that logged its start has ended (the sessions were dropped inside run()).
  void expect_no_survivors() {
    std::set<pid_t> pids;
    for (const auto& r : log()) pids.insert(r.pid);
    // Each judged by the look that saw it gone, never by another one after it: once gone, its number
    // may already belong to another process of a busy machine.
    for (pid_t pid : pids)
      EXPECT_TRUE(korvel::testing::eventually([&] { return process_gone(pid); }, std::chrono::seconds(20)))
          << "fake CLI " << pid << " outlived its test";
  }

  std::vector<LogRecord> log() const { return korvel::testing::fake_log::read(log_); }

  // The argument lists of the fakes started so far, in start order.
  std::vector<std::vector<std::string>> starts() const { return korvel::testing::fake_log::starts(log()); }

  // The values logged under `key` ("input" lines, "prompt" texts), in order.
  std::vector<std::string> logged(const std::string& key) const { return korvel::testing::fake_log::logged(log(), key); }

  launch::LaunchSpec spec(const char* fake) const {
    launch::LaunchSpec s;
    s.program = fixture_path(fake);
    s.workdir = dir_ / "work";
    s.mcp.command = "/nonexistent/korvel-mcp";
    s.mcp.host_url = "http://127.0.0.1:9";
    s.mcp.secret_file = dir_ / "secret";
    return s;
  }

  // The fake's environment: the log and its script.
  runtime::EnvList env(provider::Provider p, const std::string& script) const {
    runtime::EnvList e{{"FAKE_CLI_LOG", log_.string()}};
    e.emplace_back(p == provider::Provider::Codex ? "FAKE_CODEX_SCRIPT" : "FAKE_CLAUDE_SCRIPT", script);
    return e;
  }

  Session make(provider::Provider p, const std::string& script,
               runtime::Duration idle = std::chrono::seconds(600)) const {
    return Session(p, spec(p == provider::Provider::Codex ? "fake_codex" : "fake_claude"), idle, env(p, script));
  }

  // Runs the coroutine on a strand of the run time and waits for it.
  template <class F>
  void run(F&& body) {
    korvel::testing::run_on(rt_.make_strand(), std::forward<F>(body));
  }
};

}  // namespace korvel::session::testing
