#include "locate/find.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/script_cli.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::locate::find::candidate_dirs;
using korvel::locate::find::find_binary;
using korvel::locate::find::locate;
using korvel::provider::Provider;
using korvel::testing::ScopedEnv;
using korvel::testing::TempDir;
using korvel::testing::write_file;

// Mode 0755 for the fake executables.
const auto kExec = fs::perms(0755);

// The directories candidate_dirs appends after the PATH entries, in this exact order: two absolute
// ones, then five under the given home.
std::vector<fs::path> fixed_and_home(const fs::path& home) {
  return {"/opt/homebrew/bin",     "/usr/local/bin",       home / ".npm-global/bin", home / ".local/bin",
          home / ".claude/local", home / ".volta/bin", home / ".bun/bin"};
}

TEST(CandidateDirs, PathUnsetStillSearchesFixedAndHomeDirs) {
  TempDir home;
  EXPECT_EQ(candidate_dirs(home.path(), std::nullopt), fixed_and_home(home.path()));
}

// Per the rows, empty PATH entries are dropped and kept entries keep their spelling. "/a/b/" and
// "/a/./b" are dropped as repeats of "/a//b", and "rel/" as a repeat of "rel", while "./rel"
// stays. A fixed or home directory already named in PATH, even with a trailing slash, is not
// appended again.
TEST(CandidateDirs, PathEntriesFirstDeduplicatedByComponents) {
  TempDir home;
  const fs::path bun = home / ".bun/bin";
  struct Case {
    std::string path;
    std::vector<fs::path> head;   // what comes before the fixed directories
    std::vector<fs::path> taken;  // fixed or home directories that the head already holds
  };
  const Case cases[] = {
      {"/usr/local/bin::/usr/local/bin/", {"/usr/local/bin"}, {"/usr/local/bin"}},
      {"", {}, {}},
      {":::", {}, {}},
      {"/a//b:/a/b/:/a/./b:/x", {"/a//b", "/x"}, {}},
      {"/opt/homebrew/bin/", {"/opt/homebrew/bin/"}, {"/opt/homebrew/bin"}},
      {"rel:./rel:rel/", {"rel", "./rel"}, {}},
      {bun.string() + "/:/z", {bun.string() + "/", "/z"}, {bun}},
  };
  for (const auto& c : cases) {
    // The expected list is the PATH head, followed by each fixed or home directory the head does
    // not already hold, in its usual order.
    auto want = c.head;
    for (const auto& d : fixed_and_home(home.path()))
      if (std::find(c.taken.begin(), c.taken.end(), d) == c.taken.end()) want.push_back(d);
    EXPECT_EQ(candidate_dirs(home.path(), c.path), want) << "PATH=" << c.path;
  }
}

// Version folders come in descending byte order of their names. "v9.0.0" precedes "v22.1.0"
// because '9' is greater than '2', and "v22.1.0" precedes "v22" because it is longer with an equal
// prefix.
TEST(CandidateDirs, NvmVersionsByDescendingNameBytes) {
  TempDir home;
  const fs::path node = home / ".nvm/versions/node";
  for (const char* v : {"v18.19.0", "v20.11.1", "v22.1.0", "v9.0.0", "v22"}) fs::create_directories(node / v / "bin");
  fs::create_directories(node / "v21.0.0");                 // no bin: left out
  write_file(node / "v23.0.0" / "bin", "not a directory");  // bin is a file: left out
  TempDir elsewhere;
  fs::create_directories(elsewhere / "real/bin");
  fs::create_symlink(elsewhere / "real", node / "v19.0.0");  // a link to a version directory counts
  fs::create_symlink(elsewhere / "gone", node / "v24.0.0");  // dangling: left out

  // With PATH unset, the version bin directories follow all the fixed and home directories.
  auto got = candidate_dirs(home.path(), std::nullopt);
  auto want = fixed_and_home(home.path());
  for (const char* v : {"v9.0.0", "v22.1.0", "v22", "v20.11.1", "v19.0.0", "v18.19.0"}) want.push_back(node / v / "bin");
  EXPECT_EQ(got, want);
}

// A .nvm/versions/node that is a regular file adds no entries and causes no error.
TEST(CandidateDirs, UnreadableNvmDirectoryAddsNothing) {
  TempDir home;
  write_file(home / ".nvm/versions/node", "a file, not a directory");
  EXPECT_EQ(candidate_dirs(home.path(), std::nullopt), fixed_and_home(home.path()));
}

// Restores the current directory at the end of the scope.
class ScopedCwd {
  // The default member initializer runs before the constructor body, so this captures the
  // directory in effect before the switch.
  fs::path old_ = fs::current_path();

 public:
  explicit ScopedCwd(const fs::path& p) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old_); }
};

// A candidate must be a regular file with an owner, group or other execute bit, so 0610 and 0601
// qualify while 0644 and a directory do not. A symlink that resolves to such a file is returned as
// the link path itself.
TEST(FindBinary, FirstExecutableRegularFileWins) {
  TempDir t;
  write_file(t / "noexec/claude", "#!/bin/sh\n", fs::perms(0644));
  fs::create_directories(t / "isdir/claude");
  write_file(t / "groupexec/claude", "#!/bin/sh\n", fs::perms(0610));
  write_file(t / "good/claude", "#!/bin/sh\n", kExec);
  write_file(t / "otherexec/codex", "#!/bin/sh\n", fs::perms(0601));
  write_file(t / "target/codex-real", "#!/bin/sh\n", kExec);
  fs::create_directories(t / "link");
  fs::create_symlink(t / "target/codex-real", t / "link/codex");
  fs::create_directories(t / "dangling");
  fs::create_symlink(t / "nowhere/codex", t / "dangling/codex");

  struct Case {
    Provider provider;
    std::vector<fs::path> dirs;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {Provider::Claude, {t / "noexec", t / "isdir", t / "good"}, t / "good/claude"},
      {Provider::Claude, {t / "missing", t / "groupexec", t / "good"}, t / "groupexec/claude"},
      {Provider::Claude, {t / "noexec", t / "isdir"}, std::nullopt},
      {Provider::Claude, {}, std::nullopt},
      {Provider::Codex, {t / "dangling", t / "link", t / "otherexec"}, t / "link/codex"},  // the link, not its target
      {Provider::Codex, {t / "dangling", t / "otherexec"}, t / "otherexec/codex"},
      {Provider::Codex, {t / "good"}, std::nullopt},  // the file name follows the provider
  };
  // The directories are tried in list order; a missing directory is simply skipped.
  for (const auto& c : cases) EXPECT_EQ(find_binary(c.provider, c.dirs), c.want);
}

// Relative entries are joined onto the current directory without being normalized, so "./rel/bin"
// keeps its "./" in the result.
TEST(FindBinary, RelativeEntryJoinedOntoCurrentDirectory) {
  TempDir t;
  write_file(t / "rel/bin/codex", "#!/bin/sh\n", kExec);
  ScopedCwd cwd(t.path());
  EXPECT_EQ(find_binary(Provider::Codex, {"rel/bin"}), fs::current_path() / "rel/bin/codex");
  EXPECT_EQ(find_binary(Provider::Codex, {"nothing", "./rel/bin"}), fs::current_path() / "./rel/bin/codex");
}

// Unless HOME or USERPROFILE is non-empty, nothing is found, even though PATH holds the binary. An
// empty or unset HOME falls back to a non-empty USERPROFILE.
TEST(Locate, HomeDecidesWhetherAnythingIsSearched) {
  TempDir t;
  write_file(t / "bin/claude", "#!/bin/sh\n", kExec);
  const std::string path = (t / "bin").string();
  struct Case {
    std::optional<std::string> home, userprofile;
    bool found;
  };
  const Case cases[] = {
      {"", std::nullopt, false},  // empty HOME, no USERPROFILE: not even PATH is searched
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "", false},
      {"", t.path().string(), true},
      {std::nullopt, t.path().string(), true},
      {t.path().string(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    // The three guards restore the variables at the end of each iteration, so each row starts
    // clean.
    ScopedEnv h("HOME", c.home), u("USERPROFILE", c.userprofile), p("PATH", path);
    auto got = locate(Provider::Claude);
    EXPECT_EQ(got.has_value(), c.found) << c.home.value_or("<unset>") << " / " << c.userprofile.value_or("<unset>");
    if (c.found && got) {
      EXPECT_EQ(*got, t / "bin/claude");
    }
  }
}

// With PATH unset, the binaries are still found through the nvm version bin directory and
// .volta/bin under HOME.
TEST(Locate, FindsInHomeDirectoriesWithPathUnset) {
  TempDir home;
  write_file(home / ".nvm/versions/node/v20.0.0/bin/codex", "#!/bin/sh\n", kExec);
  write_file(home / ".volta/bin/claude", "#!/bin/sh\n", kExec);
  ScopedEnv h("HOME", home.path().string()), p("PATH", std::nullopt);
  EXPECT_EQ(locate(Provider::Codex), home / ".nvm/versions/node/v20.0.0/bin/codex");
  EXPECT_EQ(locate(Provider::Claude), home / ".volta/bin/claude");
}

}  // namespace
