// The data folder's lock: one holder at a time (also within one process, since each acquire opens
// the file anew), free again once the holder is gone, and "unavailable" where no folder can be made.
#include "main/instance_lock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using korvel::main::InstanceLock;
using korvel::main::LockError;

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-lock-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

TEST_F(InstanceLockTest, OneHolderAtATime) {
  const fs::path data = root / "data" / "dev.korvel.desktop";
  std::optional<InstanceLock> first;
  {
    auto r = InstanceLock::acquire(data);  // makes the folder
    ASSERT_TRUE(r) << r.error().text;
    first.emplace(std::move(*r));
  }
  EXPECT_TRUE(fs::is_regular_file(data / "instance.lock"));
  auto second = InstanceLock::acquire(data);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, LockError::Kind::held);
  first.reset();
  // The file stays; the lock is free again.
  EXPECT_TRUE(fs::is_regular_file(data / "instance.lock"));
  auto third = InstanceLock::acquire(data);
  EXPECT_TRUE(third) << third.error().text;
}

TEST_F(InstanceLockTest, NoFolderNoLock) {
  std::ofstream(root / "file") << "not a folder";
  auto r = InstanceLock::acquire(root / "file" / "dev.korvel.desktop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LockError::Kind::unavailable);
  EXPECT_NE(r.error().text.find(root.string()), std::string::npos) << r.error().text;
}

}  // namespace
