// History deletion on real directory trees: Claude Code project directories and Codex rollout files.
#include "history/history.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "testing/temp_dir.hpp"

namespace history = korvel::history;
namespace fs = std::filesystem;
using korvel::provider::Provider;
using korvel::testing::TempDir;

namespace {

// This creates the missing parent directories first. Binary mode writes the content byte for byte,
// with no line-end translation.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// cwd is pasted into the JSON text unescaped, so it must hold no quote or backslash.
std::string rollout_line(const std::string& cwd) {
  return R"({"timestamp":"2026-01-02T03:04:05Z","type":"session_meta","payload":{"id":"x","cwd":")" + cwd +
         R"(","originator":"codex_exec"}})";
}

// Saves and restores the variables from_env reads.
class EnvGuard {
  // This holds each variable's value at construction, or nullopt when it was unset.
  std::map<std::string, std::optional<std::string>> saved_;

 public:
  // All four variables are saved and then unset, so every case starts with none of them set.
  EnvGuard() {
    for (const char* n : {"HOME", "USERPROFILE", "CLAUDE_CONFIG_DIR", "CODEX_HOME"}) {
      const char* v = std::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n);
    }
  }
  // Each variable goes back to its saved value, or is unset again if it had none.
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
};

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> vars;
  // nullopt means from_env must return no roots at all.
  std::optional<std::pair<std::string, std::string>> expected;  // claude, codex
};

// The table shows that roots need HOME, or USERPROFILE when HOME is unset. The CLI variables alone
// are not enough. CLAUDE_CONFIG_DIR and CODEX_HOME replace their own root only. An empty HOME
// still wins, which gives the relative paths ".claude" and ".codex".
TEST(HistoryRoots, FromEnvTable) {
  const EnvCase cases[] = {
      {"nothing set", {}, std::nullopt},
      {"only the CLI variables", {{"CLAUDE_CONFIG_DIR", "/c"}, {"CODEX_HOME", "/x"}}, std::nullopt},
      {"HOME", {{"HOME", "/home/u"}}, std::pair{"/home/u/.claude", "/home/u/.codex"}},
      {"HOME and CLAUDE_CONFIG_DIR", {{"HOME", "/home/u"}, {"CLAUDE_CONFIG_DIR", "/cfg/claude"}},
       std::pair{"/cfg/claude", "/home/u/.codex"}},
      {"HOME and CODEX_HOME", {{"HOME", "/home/u"}, {"CODEX_HOME", "/cfg/codex"}},
       std::pair{"/home/u/.claude", "/cfg/codex"}},
      {"USERPROFILE when HOME is unset", {{"USERPROFILE", "/users/u"}}, std::pair{"/users/u/.claude", "/users/u/.codex"}},
      {"HOME wins over USERPROFILE", {{"HOME", "/home/u"}, {"USERPROFILE", "/users/u"}},
       std::pair{"/home/u/.claude", "/home/u/.codex"}},
      {"an empty HOME counts as set", {{"HOME", ""}, {"USERPROFILE", "/users/u"}}, std::pair{".claude", ".codex"}},
      {"empty CLI variables are taken as they are", {{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", ""}, {"CODEX_HOME", ""}},
       std::pair{"", ""}},
  };
  for (const auto& c : cases) {
    // The guard lives for one iteration, so the variables set for one case are undone before the
    // next case.
    EnvGuard guard;
    for (const auto& [k, v] : c.vars) ::setenv(k.c_str(), v.c_str(), 1);
    auto roots = history::HistoryRoots::from_env();
    ASSERT_EQ(roots.has_value(), c.expected.has_value()) << c.name;
    if (roots) {
      EXPECT_EQ(roots->claude, fs::path(c.expected->first)) << c.name;
      EXPECT_EQ(roots->codex, fs::path(c.expected->second)) << c.name;
    }
  }
}

// ASCII letters and digits are kept with their case, and '/', '.', '_' and spaces each become '-'.
// For example, "/tmp/a.b_c" gives "-tmp-a-b-c". A relative path gets no leading '-'.
TEST(ClaudeProjectDirName, Encoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/a.b_c", "-tmp-a-b-c"},
      {"/no/such/dir with space/X9", "-no-such-dir-with-space-X9"},
      {"/no/such/caf\xc3\xa9/\xe2\x82\xac", "-no-such-caf---"},  // each non-ASCII character is one "-"
      {"/no/such/\xff\xfe", "-no-such---"},                         // each invalid byte becomes U+FFFD, then "-"
      {"relative/path", "relative-path"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(history::claude_project_dir_name(in), out) << in;
}

// A path through a directory link must give the same name as the real path, and that name must
// contain the real directory's segment.
TEST(ClaudeProjectDirName, ResolvesSymbolicLinks) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "s-x");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(history::claude_project_dir_name(dir.path() / "link" / "s-x"),
            history::claude_project_dir_name(dir.path() / "real" / "s-x"));
  EXPECT_NE(history::claude_project_dir_name(dir.path() / "link" / "s-x").find("-real-s-x"), std::string::npos);
}

// Bases that are relative, empty or a root form ("/", "//", "/.") are refused for both providers
// with invalid_argument and the fixed text.
TEST(DeleteHistory, WorkBaseMustBeAbsoluteWithAParent) {
  TempDir dir;
  // A tree that would match if the base were read: nothing may be deleted.
  history::HistoryRoots roots{dir.path() / "claude", dir.path() / "codex"};
  fs::create_directories(roots.claude / "projects" / "work-s-a");
  for (const char* base : {"work", "", "/", "//", "/."}) {
    for (auto p : {Provider::Claude, Provider::Codex}) {
      auto r = history::delete_history(p, roots, base, std::nullopt);
      ASSERT_FALSE(r) << base;
      EXPECT_EQ(r.error().code, boost::system::errc::invalid_argument) << base;
      EXPECT_EQ(r.error().text, "work base must be an absolute path");
    }
  }
  // A project directory that would match the base "work" must survive every refused call.
  EXPECT_TRUE(fs::exists(roots.claude / "projects" / "work-s-a"));
}

// A Claude Code data directory with project directories for several working directories.
struct ClaudeTree {
  // The names are the encoded project directory names of the work base, two sessions, and a
  // subdirectory of session a. They are computed the same way delete_history must compute them.
  TempDir dir;
  history::HistoryRoots roots;
  fs::path work, projects;
  std::string base_name, a_name, b_name, a_sub_name;

  // The working directories are created on disk before they are named, since naming resolves
  // links.
  ClaudeTree() {
    roots = {dir.path() / "claude", dir.path() / "codex"};
    work = dir.path() / "data" / "work";
    projects = roots.claude / "projects";
    fs::create_directories(work / "s-aaa" / "sub");
    fs::create_directories(work / "s-bbb");
    base_name = history::claude_project_dir_name(work);
    a_name = history::claude_project_dir_name(work / "s-aaa");
    b_name = history::claude_project_dir_name(work / "s-bbb");
    a_sub_name = history::claude_project_dir_name(work / "s-aaa" / "sub");
    // Each name gets one session file, including the unrelated project that must never match.
    for (const auto& n : {base_name, a_name, b_name, a_sub_name, std::string("-home-user-project")}) {
      write_file(projects / n / "00000000-0000-4000-8000-000000000000.jsonl", "{}\n");
    }
    // This is a plain file whose name looks like a session of the base. It must not count, because
    // it is not a directory.
    write_file(projects / (base_name + "-s-file"), "not a directory");
  }
  // symlink_status makes a link count as present even when its target is missing.
  bool has(const std::string& n) const { return fs::exists(fs::symlink_status(projects / n)); }
};

// The expected 3 are a_name, b_name and a_sub_name. The base's own directory, the unrelated
// project and the plain file stay.
TEST(DeleteHistoryClaude, AllSessionsUnderTheWorkBase) {
  ClaudeTree t;
  auto r = history::delete_history(Provider::Claude, t.roots, t.work, std::nullopt);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 3u);
  EXPECT_TRUE(t.has(t.base_name));  // the work base itself is not a session
  EXPECT_FALSE(t.has(t.a_name));
  EXPECT_FALSE(t.has(t.b_name));
  EXPECT_FALSE(t.has(t.a_sub_name));
  EXPECT_TRUE(t.has("-home-user-project"));
  EXPECT_TRUE(t.has(t.base_name + "-s-file"));  // not a directory
  // Nothing is left to delete a second time.
  EXPECT_EQ(*history::delete_history(Provider::Claude, t.roots, t.work, std::nullopt), 0u);
}

// With a session given, only the directory named for exactly that path goes, so the count is 1.
TEST(DeleteHistoryClaude, OneSessionOnly) {
  ClaudeTree t;
  auto r = history::delete_history(Provider::Claude, t.roots, t.work, t.work / "s-aaa");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(t.has(t.a_name));
  EXPECT_TRUE(t.has(t.a_sub_name));  // a subdirectory of the session is another name
  EXPECT_TRUE(t.has(t.b_name));
  EXPECT_TRUE(t.has(t.base_name));
}

// The trailing "//" must not change which names match, so the count is still 3.
TEST(DeleteHistoryClaude, WorkBaseWrittenDifferentlyMatchesTheSame) {
  ClaudeTree t;
  auto r = history::delete_history(Provider::Claude, t.roots, t.work.native() + "//", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
}

// The count of 4 is the three session directories plus the linked one. Deleting the link leaves
// its target's file in place. The dangling link is neither deleted nor counted.
TEST(DeleteHistoryClaude, LinkedProjectDirectoryCountsAndOnlyTheLinkGoes) {
  ClaudeTree t;
  fs::create_directories(t.dir.path() / "elsewhere");
  write_file(t.dir.path() / "elsewhere" / "keep.jsonl", "{}");
  std::string linked = history::claude_project_dir_name(t.work / "s-ccc");
  fs::create_directory_symlink(t.dir.path() / "elsewhere", t.projects / linked);
  fs::create_symlink(t.dir.path() / "missing", t.projects / (t.base_name + "-s-dangling"));
  auto r = history::delete_history(Provider::Claude, t.roots, t.work, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
  EXPECT_FALSE(t.has(linked));
  EXPECT_TRUE(fs::exists(t.dir.path() / "elsewhere" / "keep.jsonl"));
  EXPECT_TRUE(t.has(t.base_name + "-s-dangling"));  // no directory behind it
}

// A missing projects directory gives a count of 0, not an error, both with and without a session.
TEST(DeleteHistoryClaude, MissingProjectsDirectoryGivesZero) {
  TempDir dir;
  history::HistoryRoots roots{dir.path() / "nothing", dir.path() / "nothing"};
  for (auto session : {std::optional<fs::path>(), std::optional<fs::path>(dir.path() / "w" / "s-x")}) {
    auto r = history::delete_history(Provider::Claude, roots, dir.path() / "w", session);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
  }
}

// A Codex home whose sessions tree holds rollout files in the CLI's date folders.
struct CodexTree {
  TempDir dir;
  history::HistoryRoots roots;
  fs::path work, sessions;

  // The sessions directory starts empty, and each test adds its own records with add.
  CodexTree() {
    roots = {dir.path() / "claude", dir.path() / "codex"};
    work = dir.path() / "data" / "work";
    sessions = roots.codex / "sessions";
    fs::create_directories(work / "s-aaa" / "sub");
    fs::create_directories(work / "s-bbb");
    fs::create_directories(sessions);
  }
  // This returns the record's full path so the test can check whether it still exists.
  fs::path add(const std::string& relative, const std::string& content) {
    write_file(sessions / relative, content);
    return sessions / relative;
  }
};

// Each flag says whether the record must be gone after the call with those arguments.
struct CodexCase {
  const char* name;
  std::string relative;  // below sessions/
  std::function<std::string(const CodexTree&)> content;
  bool deleted_all;      // without a session working directory
  bool deleted_session;  // with s-aaa as the session working directory
};

TEST(DeleteHistoryCodex, RecordsFoundByTheirFirstLine) {
  // This wraps a path function into a content function. A later line follows the first one, so
  // only the first line can decide a match.
  auto cwd = [](std::function<fs::path(const CodexTree&)> where) {
    return [where](const CodexTree& t) { return rollout_line(where(t).native()) + "\n{\"later\":1}\n"; };
  };
  // The cases show that a record matches by payload.cwd on its first line, after slashes are
  // normalized and links resolved. The cwd must lie strictly below the base: the base itself and
  // the sibling "workshop" do not match, and a cwd that no longer exists still matches. With a
  // session given, only the exact session path matches, not its subdirectory. Surrounding white
  // space is allowed, but a first line that is not UTF-8 or lacks a string cwd in a payload object
  // is passed over. Only names that start with "rollout-" and end in ".jsonl" are read.
  const CodexCase cases[] = {
      {"session a", "2026/01/02/rollout-a.jsonl", cwd([](auto& t) { return t.work / "s-aaa"; }), true, true},
      {"session b", "2026/01/02/rollout-b.jsonl", cwd([](auto& t) { return t.work / "s-bbb"; }), true, false},
      {"subdirectory of session a", "2026/01/03/rollout-sub.jsonl",
       cwd([](auto& t) { return t.work / "s-aaa" / "sub"; }), true, false},
      {"session a with doubled and trailing slashes", "rollout-slashes.jsonl",
       [](const CodexTree& t) { return rollout_line(t.work.native() + "//s-aaa/"); }, true, true},
      {"session a through a symbolic link", "2026/02/01/rollout-link.jsonl",
       cwd([](auto& t) { return t.dir.path() / "worklink" / "s-aaa"; }), true, true},
      {"a session directory that is gone", "rollout-gone.jsonl", cwd([](auto& t) { return t.work / "s-gone"; }),
       true, false},
      {"the work base itself", "rollout-base.jsonl", cwd([](auto& t) { return t.work; }), false, false},
      {"a sibling whose name extends the base", "rollout-sibling.jsonl",
       cwd([](auto& t) { return t.dir.path() / "data" / "workshop" / "s-aaa"; }), false, false},
      {"the user's own project", "rollout-user.jsonl", cwd([](auto&) { return fs::path("/home/u/project"); }), false,
       false},
      {"white space around the first line", "rollout-ws.jsonl",
       [](const CodexTree& t) { return " \t" + rollout_line((t.work / "s-aaa").native()) + " \r\n"; }, true, true},
      {"no line feed at all", "rollout-nolf.jsonl",
       [](const CodexTree& t) { return rollout_line((t.work / "s-bbb").native()); }, true, false},
      {"first line not JSON", "rollout-bad.jsonl",
       [](const CodexTree& t) { return "not json\n" + rollout_line((t.work / "s-aaa").native()); }, false, false},
      {"cwd a number", "rollout-num.jsonl",
       [](const CodexTree&) { return std::string(R"({"payload":{"cwd":42}})"); }, false, false},
      {"cwd outside the payload", "rollout-top.jsonl",
       [](const CodexTree& t) { return R"({"cwd":")" + (t.work / "s-aaa").native() + R"(","payload":{}})"; }, false,
       false},
      {"payload an array", "rollout-arr.jsonl",
       [](const CodexTree&) { return std::string(R"({"payload":["cwd"]})"); }, false, false},
      {"first line not UTF-8", "rollout-utf8.jsonl",
       [](const CodexTree& t) { return rollout_line((t.work / "s-aaa").native() + "\xff"); }, false, false},
      {"empty file", "rollout-empty.jsonl", [](const CodexTree&) { return std::string(); }, false, false},
      {"name without the prefix", "session-a.jsonl", cwd([](auto& t) { return t.work / "s-aaa"; }), false, false},
      {"name ending in .json", "rollout-a.json", cwd([](auto& t) { return t.work / "s-aaa"; }), false, false},
      {"an enormous first line", "rollout-huge.jsonl",
       [](const CodexTree& t) {
         // 6 << 20 puts 6 MiB of text before cwd, so cwd sits only after the first 6 MiB of the
         // line.
         return R"({"payload":{"instructions":")" + std::string(6 << 20, 'i') + R"(","cwd":")" +
                (t.work / "s-aaa").native() + "\"}}\n";
       },
       true, true},
  };
  // Each pass builds a fresh tree, because the first pass deletes records the second one needs.
  for (bool with_session : {false, true}) {
    CodexTree t;
    // The link must exist before the cases run, for the case whose cwd goes through worklink.
    fs::create_directory_symlink(t.work, t.dir.path() / "worklink");
    std::uint64_t expected = 0;
    for (const auto& c : cases) {
      t.add(c.relative, c.content(t));
      expected += (with_session ? c.deleted_session : c.deleted_all) ? 1 : 0;
    }
    std::optional<fs::path> session;
    if (with_session) session = t.work / "s-aaa";
    auto r = history::delete_history(Provider::Codex, t.roots, t.work, session);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, expected) << "with session " << with_session;
    for (const auto& c : cases) {
      bool deleted = with_session ? c.deleted_session : c.deleted_all;
      // A file must still exist exactly when its case did not expect it to be deleted.
      EXPECT_NE(fs::exists(t.sessions / c.relative), deleted) << c.name << ", with session " << with_session;
    }
  }
}

// The base is given through a link to its parent, while the record names the real path. The match
// shows that the base is resolved before comparing.
TEST(DeleteHistoryCodex, WorkBaseThroughALinkIsResolved) {
  CodexTree t;
  fs::create_directory_symlink(t.dir.path() / "data", t.dir.path() / "datalink");
  auto file = t.add("rollout-a.jsonl", rollout_line((t.work / "s-aaa").native()));
  auto r = history::delete_history(Provider::Codex, t.roots, t.dir.path() / "datalink" / "work", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(fs::exists(file));
}

// The "loop" and "up" links lead back into the tree, so a walk that followed them naively would
// not end. The count of 2 is the record inside plus the one reached only through the archive link.
// The dangling link is passed over, and the loop link itself survives.
TEST(DeleteHistoryCodex, LinkCycleIsWalkedOnceAndLinkedDirectoriesAreSearched) {
  CodexTree t;
  auto inside = t.add("2026/01/02/rollout-a.jsonl", rollout_line((t.work / "s-aaa").native()));
  // Links back to the tree's root and to an ancestor of the current directory.
  fs::create_directory_symlink(t.sessions, t.sessions / "2026" / "01" / "02" / "loop");
  fs::create_directory_symlink(t.sessions / "2026", t.sessions / "2026" / "01" / "up");
  fs::create_directory_symlink(t.dir.path() / "missing", t.sessions / "dangling");
  // A directory outside the tree reached only through a link.
  write_file(t.dir.path() / "archive" / "rollout-b.jsonl", rollout_line((t.work / "s-bbb").native()));
  fs::create_directory_symlink(t.dir.path() / "archive", t.sessions / "archive");
  auto r = history::delete_history(Provider::Codex, t.roots, t.work, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(t.dir.path() / "archive" / "rollout-b.jsonl"));
  EXPECT_TRUE(fs::is_symlink(t.sessions / "2026" / "01" / "02" / "loop"));
}

// Opening a FIFO for reading would block until a writer came, so this test finishes only if the
// FIFO is passed over. It stays in place, and only the real record counts.
TEST(DeleteHistoryCodex, AFifoNamedLikeARecordIsNotWaitedOn) {
  CodexTree t;
  ASSERT_EQ(::mkfifo((t.sessions / "rollout-fifo.jsonl").c_str(), 0600), 0);
  t.add("rollout-a.jsonl", rollout_line((t.work / "s-aaa").native()));
  auto r = history::delete_history(Provider::Codex, t.roots, t.work, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(fs::exists(fs::symlink_status(t.sessions / "rollout-fifo.jsonl")));
}

// A missing sessions directory gives a count of 0, not an error.
TEST(DeleteHistoryCodex, MissingSessionsDirectoryGivesZero) {
  TempDir dir;
  history::HistoryRoots roots{dir.path() / "nothing", dir.path() / "nothing"};
  auto r = history::delete_history(Provider::Codex, roots, dir.path() / "w", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

// Runs fn in a child process without root's power to ignore permissions; returns what fn returned.
std::string run_unprivileged(const std::function<std::string()>& fn) {
  // The pipe carries the child's result string back to the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // In the child (pid 0), the read end is closed and fn's result is written to the pipe before
  // _exit.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Under root, supplementary groups, then the group, then the user are dropped. The order
    // matters: once the user id is dropped, the group can no longer be changed.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      out = "could not drop privileges";
    } else {
      out = fn();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end beforehand, so read returns 0 once the child exits and the
  // loop ends.
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // waitpid reaps the child. Its exit status is not checked, and only the piped string matters.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// This turns a result into a short string so it can be compared after crossing the process
// boundary.
std::string outcome(const boost::system::result<std::uint64_t, korvel::runtime::IoError>& r) {
  if (r) return "count " + std::to_string(*r);
  return r.error().code == boost::system::errc::permission_denied ? "permission denied" : "error " + r.error().text;
}

// A 0555 directory lets the unprivileged child read but not remove its entries. Each provider's
// call must then fail with permission_denied and leave its file behind, which gives "11".
TEST(DeleteHistory, DeletionRefusedByPermissionsEndsTheCall) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);  // the unprivileged child builds its tree in here
  // Both trees are built by the child, so they belong to the user whose permissions are checked.
  std::string result = run_unprivileged([&]() -> std::string {
    history::HistoryRoots roots{dir.path() / "claude", dir.path() / "codex"};
    auto work = dir.path() / "work";
    fs::create_directories(work / "s-aaa");
    auto project = roots.claude / "projects" / history::claude_project_dir_name(work / "s-aaa");
    write_file(project / "t.jsonl", "{}");
    ::chmod(project.c_str(), 0555);
    auto claude = history::delete_history(Provider::Claude, roots, work, std::nullopt);
    auto day = roots.codex / "sessions" / "2026" / "01" / "02";
    write_file(day / "rollout-a.jsonl", rollout_line((work / "s-aaa").native()));
    ::chmod(day.c_str(), 0555);
    // The Codex call passes a session, so the refused record is the exact match for s-aaa.
    auto codex = history::delete_history(Provider::Codex, roots, work, work / "s-aaa");
    return outcome(claude) + "; " + outcome(codex) + "; " + std::to_string(fs::exists(project / "t.jsonl")) +
           std::to_string(fs::exists(day / "rollout-a.jsonl"));
  });
  EXPECT_EQ(result, "permission denied; permission denied; 11");
}

// An unreadable record or an unlistable directory is skipped rather than ending the call.
TEST(DeleteHistory, UnreadableRecordsAndUnlistableDirectoriesArePassedOver) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::string result = run_unprivileged([&]() -> std::string {
    history::HistoryRoots roots{dir.path() / "claude", dir.path() / "codex"};
    auto work = dir.path() / "work";
    fs::create_directories(work / "s-aaa");
    auto line = rollout_line((work / "s-aaa").native());
    auto sessions = roots.codex / "sessions";
    write_file(sessions / "rollout-readable.jsonl", line);
    write_file(sessions / "rollout-unreadable.jsonl", line);
    ::chmod((sessions / "rollout-unreadable.jsonl").c_str(), 0);
    write_file(sessions / "closed" / "rollout-hidden.jsonl", line);
    ::chmod((sessions / "closed").c_str(), 0);
    auto projects = roots.claude / "projects";
    fs::create_directories(projects / history::claude_project_dir_name(work / "s-aaa"));
    ::chmod(projects.c_str(), 0);
    auto codex = history::delete_history(Provider::Codex, roots, work, std::nullopt);
    auto claude = history::delete_history(Provider::Claude, roots, work, std::nullopt);
    return outcome(codex) + "; " + outcome(claude) + "; " +
           std::to_string(fs::exists(sessions / "rollout-readable.jsonl")) +
           std::to_string(fs::exists(sessions / "rollout-unreadable.jsonl"));
  });
  // "count 1" is the readable record. The unreadable one stays, and the record in the closed
  // directory is never counted. The unlistable projects directory gives Claude a count of 0. The
  // trailing "01" means the readable record is gone and the unreadable one remains.
  EXPECT_EQ(result, "count 1; count 0; 01");
}

}  // namespace
