// Recorded process groups: a record names a group and its leader's start time, and a later
// clean-up kills a recorded group only while its leader is the very process that was recorded.
#include "runtime/group_record.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "groups.hpp"

using namespace korvel::runtime;
using korvel::runtime::testing::running;
using korvel::runtime::testing::start_group;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct GroupRecordTest : ::testing::Test {
  Runtime rt{RuntimeOptions{.workers = 1, .blocking_threads = 1}};
  fs::path root;

  void SetUp() override {
    char tmpl[] = "/tmp/korvel-groups-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

};

TEST_F(GroupRecordTest, ARecordNamesTheGroupAndItsLeadersStartAndGoesWithIt) {
  auto g = start_group(rt);
  const pid_t pid = g.leader.pid();
  fs::path file;
  {
    EXPECT_FALSE(GroupRecord::write(root / "session", pid));  // the folder does not exist
    fs::create_directories(root / "session");
    auto record = GroupRecord::write(root / "session", pid);
    ASSERT_TRUE(record) << record.error().text;
    file = record->file();
    EXPECT_EQ(file, root / "session" / ("group-" + std::to_string(pid)));
    auto st = process_stat(pid);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pgid, pid);
    EXPECT_EQ(read_file(file), std::to_string(pid) + " " + std::to_string(st->start_time) + "\n");
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(GroupRecord::write(root, 0));
}

TEST_F(GroupRecordTest, OnlyGroupsWhoseRecordedLeaderStillRunsAreKilled) {
  auto ours = start_group(rt);
  fs::create_directories(root / "a");
  auto record = GroupRecord::write(root / "a", ours.leader.pid());
  ASSERT_TRUE(record);
  // A process whose number was recorded, but for a process that started at another time.
  auto stranger = start_group(rt);
  const pid_t spid = stranger.leader.pid();
  auto sst = process_stat(spid);
  ASSERT_TRUE(sst);
  write_file(root / "b" / ("group-" + std::to_string(spid)), std::to_string(spid) + " " + std::to_string(sst->start_time - 1) + "\n");
  // Records that name no usable group, and files that are no records, beside and above them.
  const std::string good = std::to_string(spid) + " " + std::to_string(sst->start_time) + "\n";
  write_file(root / "b" / "group-gone", "999999999 1\n");
  write_file(root / "b" / "group-garbage", "not a record");
  write_file(root / "b" / "group-init", "1 0\n");
  write_file(root / "b" / "group-no-newline", good.substr(0, good.size() - 1));
  write_file(root / "b" / ("other-" + std::to_string(spid)), good);
  write_file(root / ("group-" + std::to_string(spid)), good);
  write_file(root / "b" / "deeper" / ("group-" + std::to_string(spid)), good);

  EXPECT_EQ(kill_recorded_groups(root), 1u);
  auto st = korvel::testing::run_on(rt, ours.leader.wait());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, std::optional<int>(SIGKILL));
  EXPECT_TRUE(korvel::testing::dead_eventually(ours.grandchild));
  EXPECT_TRUE(running(spid));
  EXPECT_TRUE(running(stranger.grandchild));
  // Nothing is removed: that is the clean-up's next step.
  EXPECT_TRUE(fs::exists(record->file()));
  EXPECT_EQ(kill_recorded_groups(root / "missing"), 0u);
}

}  // namespace
