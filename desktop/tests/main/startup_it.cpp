// Start-up of korvel-desktop in the real window: what sessions of an earlier run left on disk is gone
// by the time the window shows its page, and nothing else under the data directory is touched.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/webdriver.hpp"

using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(StartupTest, StaleSessionDirectoriesAreGoneWhenThePageRuns) {
  if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  char tmpl[] = "/tmp/korvel-startup-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const fs::path cli = home / "data" / "dev.korvel.desktop" / "cli";
  // What an earlier run that did not finish leaves: a session's run and work directories per provider.
  for (const char* provider : {"claude", "codex"})
    for (const char* sub : {"run", "work"}) write(cli / provider / sub / "3b0c1f3e-stale" / "secret", "left behind");
  // Beside them, files that are not session directories stay.
  write(cli / "claude" / "keep.txt", "mine");
  write(home / "data" / "dev.korvel.desktop" / "other" / "keep.txt", "mine");
  // A run directory that is a link: the link goes, what it points at does not.
  write(home / "outside" / "keep.txt", "not ours");
  fs::remove_all(cli / "codex" / "run");
  fs::create_directory_symlink(home / "outside", cli / "codex" / "run");

  {
    DesktopSession s(SessionOptions{binary_dir() / "desktop/tests/main/korvel-desktop-fixture",
                                    {{"HOME", home.string()},
                                     {"XDG_DATA_HOME", (home / "data").string()},
                                     {"XDG_CONFIG_HOME", (home / "config").string()}}});
    ASSERT_TRUE(s.ok()) << s.error();
    // The page is shown, so setup has run up to the window: the removal comes before it.
    for (const char* provider : {"claude", "codex"})
      for (const char* sub : {"run", "work"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(cli / provider / sub))) << provider << "/" << sub;
    EXPECT_TRUE(fs::exists(cli / "claude" / "keep.txt"));
    EXPECT_TRUE(fs::exists(home / "data" / "dev.korvel.desktop" / "other" / "keep.txt"));
    EXPECT_TRUE(fs::exists(home / "outside" / "keep.txt"));
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
