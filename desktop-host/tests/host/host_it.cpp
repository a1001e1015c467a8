// CliHost against the real file system, the real loopback tool server and the fake CLIs: the
// session directory layout and its modes, opens that fail at each step and what they leave, closing
// all sessions, and deleting history at close and for a whole provider.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "testing/http_client.hpp"
#include "support.hpp"

namespace korvel::host::testing {
namespace {

namespace http = boost::beast::http;

// Builds base/provider/run/<id> with the id in its canonical hyphenated text. The tests read the
// host's per-session files from this path and use its disappearance as the sign that a session has
// ended.
fs::path run_dir_of(const fs::path& base, const char* provider, const boost::uuids::uuid& id) {
  return base / provider / "run" / boost::uuids::to_string(id);
}

// Reads the whole file in binary mode, so bytes are compared exactly. A file that cannot be opened
// yields an empty string, so checks that must tell an empty file from a missing one also test
// existence.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lowers the file-size limit of this process for its lifetime, so a write beyond it fails (EFBIG).
class FileSizeLimit {
  // The limit in force before construction, which the destructor restores.
  rlimit saved_{};
  // The SIGXFSZ disposition in force before construction, which the destructor restores.
  void (*saved_handler_)(int) = nullptr;

 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default, writing past RLIMIT_FSIZE raises SIGXFSZ, which kills the process. With the
    // signal ignored, the write fails with EFBIG instead, and the open under test can report that
    // failure.
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered and the hard limit is kept, so the destructor can raise the
    // soft limit back without privilege.
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit is restored before the handler, so no write can exceed the lowered limit while
  // SIGXFSZ would again kill the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
  }
};

// A Claude session's run directory holds exactly the instructions, the MCP configuration and the
// secret. The directory is owner-only (0700) and each file is owner read/write (0600).
TEST_F(HostTest, ClaudeSessionLayoutAndModes) {
  make_host(config(), env());
  auto id = open_ok(Provider::Claude, "be brief");
  const fs::path run = run_dir_of(base_, "claude", id);
  EXPECT_EQ(entries(run), (std::set<std::string>{"instructions.md", "mcp.json", "secret"}));
  EXPECT_EQ(mode_of(run), 0700u);
  EXPECT_EQ(mode_of(run / "secret"), 0600u);
  EXPECT_EQ(mode_of(run / "instructions.md"), 0600u);
  EXPECT_EQ(mode_of(run / "mcp.json"), 0600u);
  EXPECT_EQ(read_text(run / "instructions.md"), "be brief");
  const auto work = entries(base_ / "claude" / "work");
  ASSERT_EQ(work.size(), 1u);
  // rfind with start position 0 can only match at the beginning, so this is a prefix test for the
  // "s-" working directory name.
  EXPECT_EQ(work.begin()->rfind("s-", 0), 0u);
  EXPECT_EQ(mode_of(base_ / "claude" / "work" / *work.begin()), 0700u);
  // Canonical UUID text is 32 hex digits plus 4 hyphens, which makes 36.
  EXPECT_EQ(boost::uuids::to_string(id).size(), 36u);
  EXPECT_EQ(host_->sessions().count(id), 1u);

  // The MCP configuration names the sidecar, the port actually bound and the secret file.
  auto mcp = json::read(read_text(run / "mcp.json"));
  ASSERT_TRUE(mcp);
  // The JSON at() calls throw if a key is missing, so a missing key fails the test instead of
  // reading a default.
  const auto& server = mcp->at("mcpServers").at("korvel").as_object();
  EXPECT_EQ(server.at("command").as_string(), shim_path());
  const std::string url(server.at("env").at("KORVEL_HOST_URL").as_string());
  EXPECT_EQ(fs::path(std::string(server.at("env").at("KORVEL_SECRET_FILE").as_string())), run / "secret");
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const auto port = static_cast<unsigned short>(std::stoul(url.substr(17)));
  // The secret file's content is sent as the session header. A 200 answer shows the server accepts
  // the value the sidecar would read from KORVEL_SECRET_FILE.
  auto reply = korvel::testing::fetch(port, http::verb::get, "/v1/tools", {{"X-Korvel-Session", read_text(run / "secret")}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200u);
  // The body is compared as a JSON value, so key order and spacing do not matter.
  EXPECT_EQ(json::read(reply->body()).value(), bj::value(tools()));

  finish();
  // Once finish() returns, the run directory, the working directory and the listener are all gone.
  EXPECT_FALSE(fs::exists(run));
  EXPECT_EQ(entries(base_ / "claude" / "work"), std::set<std::string>{});
  // fetch gives an empty optional when nothing accepts the connection.
  EXPECT_FALSE(korvel::testing::fetch(port, http::verb::get, "/v1/tools", {}).has_value()) << "the listener outlived its session";
}

// The tool server of a session starts serving with its first connection: one reached before the
// close and one never reached both answer nothing once their session has closed, and a request
// that comes while a further session stays open is answered at once.
TEST_F(HostTest, ToolServersServeFromTheirFirstConnectionAndStopWithTheirSession) {
  make_host(config(), env());
  // Each case says whether the first session's tool server is contacted before its session closes.
  struct Case {
    const char* name;
    bool reached;
  };
  // Each pass opens two sessions. The first is closed directly, and the second stays open to show
  // that closing one server leaves the other serving.
  for (const Case c : {Case{"reached", true}, Case{"never reached", false}}) {
    SCOPED_TRACE(c.name);
    auto id = open_ok(Provider::Claude);
    auto other = open_ok(Provider::Claude);
    const fs::path run = run_dir_of(base_, "claude", id);
    auto mcp = json::read(read_text(run / "mcp.json"));
    ASSERT_TRUE(mcp);
    const auto& env = mcp->at("mcpServers").at("korvel").at("env");
    const std::string url(env.at("KORVEL_HOST_URL").as_string());
    const auto port = static_cast<unsigned short>(std::stoul(url.substr(17)));
    const std::string secret = read_text(run / "secret");
    if (c.reached) {
      // Two requests are sent: the second shows that the server keeps answering after its first
      // exchange.
      for (int i = 0; i < 2; ++i) {
        auto reply = korvel::testing::fetch(port, http::verb::post, "/v1/tool-calls", {{"X-Korvel-Session", secret}},
                                 R"({"arguments":{},"call_id":"c1","name":"echo"})");
        ASSERT_TRUE(reply);
        // No turn has been sent yet, so the call is refused with 409 "no_active_turn". It still
        // got past the session-header check to the tool-call handling.
        EXPECT_EQ(reply->result_int(), 409u);
        EXPECT_EQ(reply->body(), R"({"error":{"code":"no_active_turn"}})");
      }
    }
    // extract removes the session from the host's map and hands its entry to the test. The close
    // is then sent over the session's own command channel, not through the host.
    auto handle = host_->sessions().extract(id);
    ASSERT_FALSE(handle.empty());
    // try_send must return sent, which means the channel took the command without waiting.
    EXPECT_TRUE(handle.mapped().commands.try_send(SessionCommand{SessionCommand::Close{false}}) ==
                runtime::TrySend::sent);
    // The close runs asynchronously, so the test polls until the run directory is gone.
    EXPECT_TRUE(eventually([&] { return !fs::exists(run); }));
    // The closed session's listener refuses connections, whether or not it was ever reached.
    EXPECT_FALSE(korvel::testing::fetch(port, http::verb::get, "/v1/tools", {{"X-Korvel-Session", secret}}).has_value())
        << "the listener outlived its session";
    // The other session's server is untouched.
    const fs::path other_run = run_dir_of(base_, "claude", other);
    auto other_mcp = json::read(read_text(other_run / "mcp.json"));
    ASSERT_TRUE(other_mcp);
    const std::string other_url(other_mcp->at("mcpServers").at("korvel").at("env").at("KORVEL_HOST_URL").as_string());
    auto reply = korvel::testing::fetch(static_cast<unsigned short>(std::stoul(other_url.substr(17))), http::verb::get,
                             "/v1/tools", {{"X-Korvel-Session", read_text(other_run / "secret")}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 200u);
  }
}

// A Codex session gets only a secret, even though instructions were given. A Claude session given
// empty instructions still gets an instructions.md, of zero length.
TEST_F(HostTest, CodexSessionHasOnlyTheSecretAndEmptyInstructionsStillMakeAFile) {
  make_host(config(), env());
  auto codex = open_ok(Provider::Codex, "rules");
  auto claude = open_ok(Provider::Claude, "");
  EXPECT_EQ(entries(run_dir_of(base_, "codex", codex)), std::set<std::string>{"secret"});
  EXPECT_EQ(mode_of(run_dir_of(base_, "codex", codex) / "secret"), 0600u);
  EXPECT_EQ(entries(base_ / "codex" / "work").size(), 1u);
  EXPECT_EQ(read_text(run_dir_of(base_, "claude", claude) / "instructions.md"), "");
  // read_text also returns "" for a missing file, so existence is checked separately.
  EXPECT_TRUE(fs::exists(run_dir_of(base_, "claude", claude) / "instructions.md"));
  EXPECT_EQ(host_->sessions().size(), 2u);
  // No CLI runs before the first turn.
  EXPECT_TRUE(fake_pids().empty());
}

TEST_F(HostTest, InvalidToolListsCreateNothing) {
  make_host(config(), env());
  // The four rejected lists are: empty, a non-object element, an object without "name", and a
  // non-string "name".
  for (const char* t : {R"([])", R"([1])", R"([{"description":"x"}])", R"([{"name":5}])"}) {
    auto r = open(Provider::Claude, bj::parse(t).as_array());
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().kind, HostErrorKind::InvalidTools) << t;
    EXPECT_EQ(r.error().text(), "the tool list is empty or malformed");
  }
  // Not even the base directory exists, so the tool list is checked before anything is written.
  EXPECT_FALSE(fs::exists(base_));
  EXPECT_TRUE(host_->sessions().empty());
}

// Only the shape of the tools is checked: empty and repeated names both open.
TEST_F(HostTest, EmptyAndRepeatedToolNamesAreAccepted) {
  make_host(config(), env());
  EXPECT_TRUE(open(Provider::Codex, bj::parse(R"([{"name":""},{"name":""}])").as_array()));
  EXPECT_TRUE(open(Provider::Claude, bj::parse(R"([{"name":"a"},{"name":"a"}])").as_array()));
  EXPECT_EQ(host_->sessions().size(), 2u);
}

// Each failing step of an open: the error, no session, no working directory, no secret file.
TEST_F(HostTest, FailedOpensLeaveNoWorkingDirectoryOrSecret) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> arrange;
    std::string instructions;
    std::string shim;
    rlim_t file_limit;  // 0: none
  };
  // The 3001-character shim path is written into mcp.json, which then passes the 2048-byte limit,
  // while the secret and the one-character instructions stay under it.
  const std::string long_shim = "/" + std::string(3000, 'k');
  const Case cases[] = {
      {"base directory under a file",
       [](const fs::path& base) {
         // The parent is made and base_ itself becomes a regular file, so no provider directory
         // can be created under it.
         fs::create_directories(base.parent_path());
         std::ofstream(base) << "not a directory";
       },
       "x", shim_path(), 0},
      {"work base is a file",
       [](const fs::path& base) {
         // A file named "work" blocks the provider's working-directory base.
         fs::create_directories(base / "claude");
         std::ofstream(base / "claude" / "work") << "x";
       },
       "x", shim_path(), 0},
      {"run directory cannot be made",
       [](const fs::path& base) {
         // A file named "run" blocks the creation of the session's run directory.
         fs::create_directories(base / "claude");
         std::ofstream(base / "claude" / "run") << "x";
       },
       "x", shim_path(), 0},
      {"instructions file cannot be written", [](const fs::path&) {}, std::string(8192, 'i'), shim_path(), 2048},
      {"MCP configuration cannot be written", [](const fs::path&) {}, "x", long_shim, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload makes an already-missing directory a no-op, so every case starts
    // from nothing.
    fs::remove_all(base_.parent_path(), ec);
    c.arrange(base_);
    auto cfg = config();
    cfg.shim_path = c.shim;
    make_host(cfg, env());
    // r is declared outside the inner block so it outlives the limit. open always overwrites this
    // initial error.
    boost::system::result<boost::uuids::uuid, HostError> r = HostError::of(HostErrorKind::UnknownSession);
    {
      // The lowered limit lives only in this block, so the assertions and finish() below write
      // under the normal limit.
      std::optional<FileSizeLimit> limit;
      if (c.file_limit) limit.emplace(c.file_limit);
      r = open(Provider::Claude, tools(), c.instructions);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HostErrorKind::Prepare);
    EXPECT_EQ(r.error().text().rfind("could not prepare the session: ", 0), 0u) << r.error().text();
    // The text must carry a cause after the fixed prefix, not just the prefix itself.
    EXPECT_GT(r.error().text().size(), std::string("could not prepare the session: ").size());
    EXPECT_TRUE(host_->sessions().empty());
    // The working directory of the failed open is removed.
    EXPECT_EQ(entries(base_ / "claude" / "work"), std::set<std::string>{});
    // A run directory already made stays (without its secret) until the start-up clean-up.
    for (const auto& run : entries(base_ / "claude" / "run"))
      EXPECT_FALSE(fs::exists(base_ / "claude" / "run" / run / "secret")) << run;
    // finish() must yield no envelopes: a failed open emits nothing.
    EXPECT_TRUE(finish().empty());
    fs::remove_all(base_.parent_path(), ec);
  }
}

TEST_F(HostTest, CloseAllClosesEverySessionWithoutDeletingHistory) {
  // The fake CLI script gives each turn an init and some text, then stalls, so "busy" is in a turn
  // when close_all runs.
  make_host(config(), env("turn\ninit\ntext working\nstall\n"));
  // With no sessions open, close_all returns at once.
  block([&]() -> Awaitable<void> { co_await host_->close_all(); });  // no sessions: returns at once
  auto busy = open_ok(Provider::Claude);
  open_ok(Provider::Codex);
  open_ok(Provider::Claude);
  send_ok(busy, "go");
  const auto work = entries(base_ / "claude" / "work");
  // Two Claude sessions each got a working directory; the Codex one lives under its own base.
  ASSERT_EQ(work.size(), 2u);
  // A history record is placed where Claude's project directory for the first Claude working
  // directory would be.
  const fs::path project = roots().claude / "projects" / history::claude_project_dir_name(base_ / "claude" / "work" / *work.begin());
  fs::create_directories(project);
  std::ofstream(project / "conversation.jsonl") << "{}\n";
  block([&]() -> Awaitable<void> { co_await host_->close_all(); });
  EXPECT_TRUE(host_->sessions().empty());
  finish();  // every actor ends: TearDown checks processes, directories, secrets
  // close_all did not delete that history.
  EXPECT_TRUE(fs::exists(project / "conversation.jsonl"));
}

TEST_F(HostTest, CloseWithHistoryDeletionRemovesThatSessionsRecordsOnly) {
  make_host(config(), env());
  auto a = open_ok(Provider::Claude);
  // This listing is taken before b opens, so removing it from the later listing leaves b's working
  // directory alone.
  const auto first = entries(base_ / "claude" / "work");
  auto b = open_ok(Provider::Claude);
  auto both = entries(base_ / "claude" / "work");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(both.size(), 2u);
  both.erase(*first.begin());
  auto project = [&](const std::string& dir) {
    return roots().claude / "projects" / history::claude_project_dir_name(base_ / "claude" / "work" / dir);
  };
  const fs::path pa = project(*first.begin()), pb = project(*both.begin());
  for (const auto& p : {pa, pb}) {
    fs::create_directories(p);
    std::ofstream(p / "c.jsonl") << "{}\n";
  }
  // A turn is run first so that a has been active before its history is deleted.
  send_ok(a, "hi");
  until_turn_done();
  // Deletion is asked for a only; b closes without it.
  close(a, true);
  close(b, false);
  finish();
  // Only a's project directory is removed; b's is kept.
  EXPECT_FALSE(fs::exists(pa));
  EXPECT_TRUE(fs::exists(pb));
}

// Saves and restores the variables HistoryRoots::from_env reads.
class HomeGuard {
  // Each variable name paired with its previous value, or nullopt if it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;

 public:
  HomeGuard() {
    // Every variable is unset, so HistoryRoots::from_env finds no root.
    for (const char* v : {"HOME", "USERPROFILE", "CLAUDE_CONFIG_DIR", "CODEX_HOME"}) {
      const char* now = ::getenv(v);
      saved_.emplace_back(v, now ? std::optional<std::string>(now) : std::nullopt);
      ::unsetenv(v);
    }
  }
  // Only variables that had a value are set again; the others stay unset, as they were.
  ~HomeGuard() {
    for (const auto& [k, v] : saved_)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
  }
};

TEST_F(HostTest, WithoutHistoryRootsCloseDeletesNothingAndStillCleansUp) {
  HomeGuard no_home;
  auto cfg = config();
  // Without configured roots the host falls back to the environment, which HomeGuard has emptied.
  cfg.history_roots.reset();
  make_host(cfg, env());
  EXPECT_FALSE(host_->history_roots());
  auto id = open_ok(Provider::Codex);
  send_ok(id, "hi");
  until_turn_done();
  // Asking for history deletion without roots still closes the session normally.
  close(id, true);
  finish();  // TearDown: run and working directories gone
  // A second host is built from the same configuration. delete_all_history then reports zero
  // deletions rather than an error.
  auto again = CliHost::create(cfg, relay_, {}, rt_.executor());
  auto deleted = again.first.delete_all_history(Provider::Claude);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0u);
}

TEST_F(HostTest, DeleteAllHistoryUsesTheProvidersWorkBase) {
  make_host(config(), env());
  // Writes a Codex rollout whose session_meta payload names cwd as its working directory. That cwd
  // is what decides which provider's sessions the record belongs to.
  auto write_rollout = [&](const std::string& name, const fs::path& cwd) {
    const fs::path p = roots().codex / "sessions" / "2026" / "12" / "16" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << R"({"type":"session_meta","payload":{"id":"x","cwd":")" + cwd.string() + "\"}}\n";
    return p;
  };
  fs::create_directories(base_ / "codex" / "work" / "s-AAAAAAAAAAAAAAAA");
  fs::create_directories(base_ / "claude" / "work" / "s-BBBBBBBBBBBBBBBB");
  auto ours = write_rollout("rollout-ours.jsonl", base_ / "codex" / "work" / "s-AAAAAAAAAAAAAAAA");
  auto claudes = write_rollout("rollout-claude.jsonl", base_ / "claude" / "work" / "s-BBBBBBBBBBBBBBBB");
  // Only the rollout whose cwd lies under the Codex working base is deleted, and the count says
  // so.
  auto deleted = host_->delete_all_history(Provider::Codex);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(*deleted, 1u);
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(claudes));
  // The working directories made by hand are removed, so none is left at TearDown.
  remove_stale_session_dirs(base_);
}

TEST_F(HostTest, ConfiguredRootsWinOverTheEnvironment) {
  make_host(config(), env());
  auto r = host_->history_roots();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->claude, roots().claude);
  EXPECT_EQ(r->codex, roots().codex);
}

}  // namespace
}  // namespace korvel::host::testing
