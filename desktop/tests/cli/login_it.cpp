// The sign-in commands and their watcher against fake sign-in commands: shell scripts named claude
// and codex in a temporary directory placed first on PATH.
#include "cli/login.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/ipc.hpp"
#include "testing/processes.hpp"

using namespace korvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sample(const std::string& name) { return std::string(KORVEL_SAMPLES_DIR) + "/" + name; }

// The first https:// word of a recorded output.
std::string first_https_word(const std::string& text) {
  auto at = text.find("https://");
  return text.substr(at, text.find_first_of(" \r\n", at) - at);
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
using korvel::testing::dead_eventually;

// Waits until a file written by a fake command exists and holds a whole line.
std::string wait_for_line(const fs::path& p) {
  std::string s;
  if (!korvel::testing::eventually([&] { return !(s = read_file(p)).empty() && s.back() == '\n'; }, 60s)) return {};
  return s.substr(0, s.size() - 1);
}

// The "cli://login" events as the page would receive them, written "url <link>", "code <code>",
// "done" or "error <message>". On the url event it creates the file "go", which the fakes wait for,
// and "go.<last segment of the link>", which a fake among several waits for to know its own link was taken.
class Events {
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool final_ = false;

 public:
  fs::path go;
  std::string bad;  // the first malformed event, if any

  cli::EventSink sink() {
    return [this](std::string_view name, std::string payload) {
      auto v = json::read(payload);
      std::string text;
      if (name != cli::kLoginEvent || !v || !v->is_object()) {
        text = "malformed " + payload;
      } else {
        const auto& o = v->as_object();
        auto kind = json::string_member(o, "kind").value_or("?");
        text = std::string(kind);
        for (const char* k : {"url", "code", "message"})
          if (auto s = json::string_member(o, k)) text += " " + std::string(*s);
        text += " @" + std::string(json::string_member(o, "loginId").value_or(""));
      }
      if (text.starts_with("url")) {
        std::ofstream(go).put('\n');
        const auto link = text.substr(0, text.find(" @"));
        std::ofstream(go.string() + "." + link.substr(link.rfind('/') + 1)).put('\n');
      }
      std::lock_guard lock(m_);
      seen_.push_back(text);
      final_ = final_ || text.starts_with("done") || text.starts_with("error") || text.starts_with("malformed");
      cv_.notify_all();
    };
  }
  // The events once the final one has come (a generous bound instead of a hang).
  std::vector<std::string> until_final() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 120s, [&] { return final_; });
    return seen_;
  }
  bool wait_any() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return !seen_.empty(); });
  }
  std::vector<std::string> now() {
    std::lock_guard lock(m_);
    return seen_;
  }
  void reset() {
    std::lock_guard lock(m_);
    seen_.clear();
    final_ = false;
  }
};

class LoginIt : public ::testing::Test {
 protected:
  fs::path dir;
  // Before the run time: its threads, which may still deliver a watcher's last event, end first.
  Events events;
  runtime::Runtime rt;
  std::shared_ptr<cli::LoginRegistry> logins = std::make_shared<cli::LoginRegistry>();

  void SetUp() override {
    char tmpl[] = "/tmp/korvel-login-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directory(dir / "bin");
    fs::create_directory(dir / "home");
    ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    events.go = dir / "go";
  }
  void TearDown() override { fs::remove_all(dir); }

  // A fake sign-in command. Every fake first records its arguments and its pid, and leaves a
  // grandchild in its group that holds both output pipes open.
  void fake(const std::string& name, const std::string& body) {
    const std::string d = dir.string();
    std::ofstream f(dir / "bin" / name);
    f << "#!/bin/sh\n"
      << "echo \"$@\" > " << d << "/args\n"
      << "echo $$ > " << d << "/pid\n"
      << "sleep 1000 & echo $! > " << d << "/grandchild\n"
      << "wait_go() { while [ ! -e " << d << "/go ]; do sleep 0.02; done; }\n"
      << body << "\n";
    f.close();
    fs::permissions(dir / "bin" / name, fs::perms::owner_all);
  }

  cli::LoginStart start(runtime::Duration deadline = cli::kLoginDeadline) {
    return cli::LoginStart{rt.executor(), events.sink(), logins, deadline};
  }

  std::string start_ok(const std::string& provider, runtime::Duration deadline = cli::kLoginDeadline) {
    auto r = cli::start_login(start(deadline), provider);
    EXPECT_TRUE(r) << (r ? "" : r.error().code + ": " + r.error().message);
    if (!r) return {};
    auto v = json::read(*r);
    auto id = json::string_member(v->as_object(), "loginId");
    EXPECT_TRUE(id && shell::parse_uuid(*id)) << *r;
    EXPECT_EQ(r->substr(0, 12), "{\"loginId\":\"");
    return id ? std::string(*id) : std::string();
  }

  cli::LoginId uuid(const std::string& text) { return *shell::parse_uuid(text); }

  // The fake and everything it left in its group are gone.
  void expect_group_gone() {
    for (const char* f : {"pid", "grandchild"}) {
      auto pid = std::stoi(wait_for_line(dir / f));
      EXPECT_TRUE(dead_eventually(pid)) << f << " " << pid << " still runs";
    }
  }
};

std::string at(const std::string& id) { return " @" + id; }

}  // namespace

TEST_F(LoginIt, EventsInOrderAndTheGroupKilledAtTheEnd) {
  const std::string claude_link = first_https_word(read_file(sample("claude/auth-login.stdout")));
  const std::string codex_link = first_https_word(read_file(sample("codex/login.stderr")));
  ASSERT_TRUE(codex_link.starts_with("https://auth.openai.com/"));
  // Codex's output line by line, with pauses, on standard error: its http:// helper address comes
  // first and must not become the link.
  const std::string codex_slowly = "while IFS= read -r l; do printf '%s\\n' \"$l\" >&2; sleep 0.05; done < " +
                                   sample("codex/login.stderr");
  struct Case {
    const char* what;
    const char* provider;
    std::string body;
    std::vector<std::string> events;  // without the id
    std::string args;
    runtime::Duration deadline = cli::kLoginDeadline;
  } cases[] = {
      {"recorded Claude Code output, exit 0", "claude",
       "cat " + sample("claude/auth-login.stdout") + "; wait_go; exit 0", {"url " + claude_link, "done"}, "auth login"},
      {"recorded Codex output on stderr, exit 1", "codex", codex_slowly + "; wait_go; exit 1",
       {"url " + codex_link, "error login_failed"}, "login"},
      {"code on a line before the link", "claude",
       "echo 'Your code: (WXYZ-12345).'; sleep 0.2; echo 'open \033[4mhttps://example.com/device\033[24m'; wait_go",
       {"url https://example.com/device", "code WXYZ-12345", "done"}, "auth login"},
      {"code after the link is never sent", "codex",
       "echo 'open https://example.com/device'; wait_go; echo 'code ABCD-1234'; sleep 0.2; exit 0",
       {"url https://example.com/device", "done"}, "login"},
      {"no link at all", "claude", "echo 'Nothing to see ABCD-1234'; echo 'http://localhost:1455/x'; exit 0", {"done"},
       "auth login"},
      {"still running at the deadline", "codex", "echo 'https://example.com/x'; sleep 1000",
       {"url https://example.com/x", "error login_timeout"}, "login", 2s},
      {"killed by a signal", "claude", "kill -9 $$", {"error login_failed"}, "auth login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "go");
    fs::remove(dir / "pid");
    fs::remove(dir / "grandchild");
    fs::remove(dir / "bin" / c.provider);
    events.reset();
    fake(c.provider, c.body);
    auto id = start_ok(c.provider, c.deadline);
    auto seen = events.until_final();
    std::vector<std::string> want;
    for (const auto& e : c.events) want.push_back(e + at(id));
    EXPECT_EQ(seen, want);
    EXPECT_EQ(wait_for_line(dir / "args"), c.args);
    expect_group_gone();
    EXPECT_TRUE(logins->contains(uuid(id)));  // the watcher leaves its entry
  }
}

TEST_F(LoginIt, BadOutputStaysBoundedAndEndsByExitOrDeadline) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> finals;  // acceptable final events; no url event either way
    runtime::Duration deadline = cli::kLoginDeadline;
  } cases[] = {
      {"megabytes: one endless line, then many short lines, then a link",
       "head -c 3000000 /dev/zero | tr '\\0' a; echo; yes y | head -n 200000; echo https://example.com/late; exit 0",
       {"done"}},
      {"output that never stops", "yes 'https:// is no link'", {"error login_timeout"}, 2s},
      {"an operating-system command without end hides the rest",
       "printf 'x \\033]8;;'; echo ' https://example.com/hidden'; sleep 0.2; exit 0", {"done"}},
      {"invalid UTF-8 ends the reading of that stream",
       "printf 'bad \\377\\n'; sleep 0.2; echo https://example.com/x; sleep 0.2; exit 0",
       {"done", "error login_failed"}},
      {"never a link and never an end", "echo 'Waiting...'; sleep 1000", {"error login_timeout"}, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"go", "pid", "grandchild"}) fs::remove(dir / f);
    fs::remove(dir / "bin" / "claude");
    events.reset();
    fake("claude", c.body);
    auto id = start_ok("claude", c.deadline);
    auto seen = events.until_final();
    ASSERT_EQ(seen.size(), 1u) << (seen.empty() ? "" : seen.front());
    bool expected = false;
    for (const auto& f : c.finals) expected = expected || seen[0] == f + at(id);
    EXPECT_TRUE(expected) << seen[0];
    expect_group_gone();
  }
}

TEST_F(LoginIt, InvalidUtf8OnOneStreamLeavesTheOther) {
  fake("codex", "printf 'bad \\377\\n'; sleep 0.2; echo 'https://example.com/x' >&2; wait_go; exit 0");
  auto id = start_ok("codex");
  EXPECT_EQ(events.until_final(), (std::vector<std::string>{"url https://example.com/x" + at(id), "done" + at(id)}));
  expect_group_gone();
}

TEST_F(LoginIt, CancelWhileRunningKillsTheGroup) {
  fake("claude", "echo 'visit https://example.com/x'; sleep 1000");
  auto id = start_ok("claude");
  ASSERT_TRUE(events.wait_any());
  EXPECT_EQ(cli::cancel_login(*logins, uuid(id)), "{}");
  EXPECT_FALSE(logins->contains(uuid(id)));
  expect_group_gone();
  EXPECT_EQ(cli::cancel_login(*logins, uuid(id)), "{}");
}

TEST_F(LoginIt, CancelBeforeAnyOutputKillsTheGroup) {
  fake("codex", "sleep 1000");
  auto id = start_ok("codex");
  auto pid = std::stoi(wait_for_line(dir / "pid"));
  wait_for_line(dir / "grandchild");
  EXPECT_EQ(cli::cancel_login(*logins, uuid(id)), "{}");
  EXPECT_TRUE(dead_eventually(pid));
  expect_group_gone();
  for (const auto& e : events.now()) EXPECT_FALSE(e.starts_with("url")) << e;
}

TEST_F(LoginIt, CancelAfterTheEndRemovesTheEntry) {
  fake("claude", "echo 'https://example.com/x'; wait_go; exit 0");
  auto id = start_ok("claude");
  EXPECT_EQ(events.until_final().back(), "done" + at(id));
  ASSERT_TRUE(logins->contains(uuid(id)));
  EXPECT_EQ(cli::cancel_login(*logins, uuid(id)), "{}");
  EXPECT_FALSE(logins->contains(uuid(id)));
  EXPECT_EQ(events.now().size(), 2u);
}

TEST_F(LoginIt, SeveralSignInsAtOnceEachWithItsOwnIdentifier) {
  // Each fake prints a link of its own and ends only once that link was taken: a command that ends
  // before its link was read may go without a url event.
  fake("claude", "echo \"https://example.com/x/$$\"; while [ ! -e " + (dir / "go").string() +
                     ".$$ ]; do sleep 0.02; done; exit 0");
  auto a = start_ok("claude");
  auto b = start_ok("claude");
  EXPECT_NE(a, b);
  korvel::testing::eventually(
      [&] {
        int finals = 0;
        for (const auto& e : events.now()) finals += e.starts_with("done");
        return finals == 2;
      },
      60s);
  auto seen = events.now();
  for (const auto& id : {a, b}) {
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [&](const std::string& e) {
                              return e.starts_with("url https://example.com/x/") && e.ends_with(at(id));
                            }),
              1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "done" + at(id)), 1);
  }
  EXPECT_EQ(logins->size(), 2u);
}

TEST_F(LoginIt, NotInstalledAndUnstartable) {
  auto r = cli::start_login(start(), "claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cli_not_installed");
  EXPECT_EQ(r.error().message, "CLI not found");
  EXPECT_EQ(logins->size(), 0u);

  {
    std::ofstream f(dir / "bin" / "codex");
    f << "#!/nonexistent/interpreter\n";
  }
  fs::permissions(dir / "bin" / "codex", fs::perms::owner_all);
  r = cli::start_login(start(), "codex");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cli_crashed");
  EXPECT_EQ(r.error().message, "could not start the CLI login: " + std::generic_category().message(ENOENT));
  EXPECT_EQ(logins->size(), 0u);
}
