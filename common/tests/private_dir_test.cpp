/*
 * Checks that private_dir::create makes every missing folder on a path with mode 0700 under a zero
 * umask, leaving folders that already exist alone, and that restrict narrows an existing real
 * folder to 0700 while leaving symlinks, files and their targets untouched. Each call tested
 * returns an empty result, including a repeated create and a restrict of a missing path.
 */
#include "common/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace korvel;

namespace {

// lstat reports a symlink's own mode, not its target's; only permission and special bits are kept,
// and a failed lstat leaves st zeroed, giving 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct Scratch {
  fs::path path;
  // With the umask at 0 for the test's span, a 0700 mode can come only from private_dir itself;
  // the destructor restores the old umask.
  mode_t old_umask = ::umask(0);
  Scratch() {
    char tmpl[] = "/tmp/korvel-private-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    ::umask(old_umask);
    fs::remove_all(path);
  }
};

}  // namespace

TEST(PrivateDir, CreatedFoldersAreOwnerOnlyWhateverTheUmask) {
  Scratch s;
  fs::create_directory(s.path / "kept");
  fs::permissions(s.path / "kept", fs::perms(0755));
  ASSERT_FALSE(private_dir::create(s.path / "kept" / "a" / "b"));
  EXPECT_EQ(mode_of(s.path / "kept"), 0755u);  // not made here: left alone
  EXPECT_EQ(mode_of(s.path / "kept" / "a"), 0700u);
  EXPECT_EQ(mode_of(s.path / "kept" / "a" / "b"), 0700u);
  EXPECT_FALSE(private_dir::create(s.path / "kept" / "a" / "b"));  // already there
}

TEST(PrivateDir, RestrictBringsFoldersTo0700AndLeavesEverythingElse) {
  Scratch s;
  fs::create_directory(s.path / "open");
  fs::permissions(s.path / "open", fs::perms(0755));
  fs::create_directory(s.path / "target");
  fs::permissions(s.path / "target", fs::perms(0755));
  // restrict through this link must leave target at 0755, as checked below.
  fs::create_directory_symlink(s.path / "target", s.path / "link");
  std::ofstream(s.path / "file") << "x";
  fs::permissions(s.path / "file", fs::perms(0644));

  EXPECT_FALSE(private_dir::restrict(s.path / "open"));
  EXPECT_FALSE(private_dir::restrict(s.path / "link"));
  EXPECT_FALSE(private_dir::restrict(s.path / "file"));
  EXPECT_FALSE(private_dir::restrict(s.path / "missing"));
  EXPECT_EQ(mode_of(s.path / "open"), 0700u);
  EXPECT_EQ(mode_of(s.path / "target"), 0755u);
  EXPECT_EQ(mode_of(s.path / "file"), 0644u);
}
