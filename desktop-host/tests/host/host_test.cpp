// The host's fixed texts and small rules: HostError's display texts, the reap interval, the tool-list
// check and the clean-up of stale session directories.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "host/actor.hpp"
#include "host/cli_host.hpp"

namespace korvel::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HostError, DisplayTexts) {
  // The error carries the text "Permission denied", which spawn and prepare errors append after
  // their fixed prefixes.
  auto io = runtime::IoError::with_text(boost::system::errc::make_error_code(boost::system::errc::permission_denied),
                                        "Permission denied");
  const struct {
    HostError error;
    const char* text;
  } cases[] = {
      {HostError::from_session(session::SessionError::turn_in_progress()), "a turn is already in progress"},
      {HostError::from_session(session::SessionError::spawn(io)), "failed to start the CLI: Permission denied"},
      {HostError::of(HostErrorKind::UnknownSession), "unknown session"},
      {HostError::of(HostErrorKind::EmptyMessage), "message is empty"},
      {HostError::of(HostErrorKind::MessageTooLong), "message is longer than 200000 characters"},
      {HostError::of(HostErrorKind::ContextTooLong), "the editor context is longer than 200000 characters"},
      {HostError::of(HostErrorKind::SessionClosed), "the session is closed"},
      {HostError::of(HostErrorKind::TurnInProgress), "a turn is already in progress"},
      {HostError::of(HostErrorKind::InvalidTools), "the tool list is empty or malformed"},
      {HostError::prepare(io), "could not prepare the session: Permission denied"},
  };
  // Each error's text() must match its expected display string exactly.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ReapInterval, HalfTheIdleTimeoutButAtLeastTenMilliseconds) {
  const struct {
    runtime::Duration idle;
    runtime::Duration interval;
  } cases[] = {{600s, 300s}, {15ms, 10ms}, {20ms, 10ms}, {0ms, 10ms}, {30ms, 15ms}};
  for (const auto& c : cases) EXPECT_EQ(reap_interval(c.idle), c.interval) << c.idle.count();
}

TEST(ToolList, NamedObjectsOnly) {
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {R"([])", false},
      {R"([1])", false},
      {R"(["echo"])", false},
      {R"([{"description":"no name"}])", false},
      {R"([{"name":7}])", false},
      {R"([{"name":null}])", false},
      {R"([{"name":"echo"},{"title":"second has none"}])", false},
      {R"([{"name":"echo"}])", true},
      {R"([{"name":""}])", true},
      {R"([{"name":"echo"},{"name":"echo"}])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_tool_list(boost::json::parse(c.json).as_array()), c.ok) << c.json;
}

class StaleDirs : public ::testing::Test {
 protected:
  fs::path base_;
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own writable buffer is
    // passed.
    std::string pattern = (fs::temp_directory_path() / "korvel-stale-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // base_ takes the filled-in name of the created directory.
    base_ = pattern;
  }
  void TearDown() override { fs::remove_all(base_); }
};

TEST_F(StaleDirs, RemovesTheFourSessionTreesOnly) {
  for (const char* p : {"claude", "codex"}) {
    // Each provider gets a run tree holding a secret and a nested work tree. The sibling "keep"
    // and the "other" directory must survive the clean-up.
    fs::create_directories(base_ / p / "run" / "0b9e1a2c-3d4e-4f50-8a6b-7c8d9e0f1a2b");
    fs::create_directories(base_ / p / "work" / "s-AAAAAAAAAAAAAAAA" / "deep");
    std::ofstream(base_ / p / "run" / "0b9e1a2c-3d4e-4f50-8a6b-7c8d9e0f1a2b" / "secret") << "x";
    fs::create_directories(base_ / p / "keep");
  }
  fs::create_directories(base_ / "other" / "run");
  remove_stale_session_dirs(base_);
  for (const char* p : {"claude", "codex"}) {
    EXPECT_FALSE(fs::exists(base_ / p / "run")) << p;
    EXPECT_FALSE(fs::exists(base_ / p / "work")) << p;
    EXPECT_TRUE(fs::exists(base_ / p / "keep")) << p;
  }
  EXPECT_TRUE(fs::exists(base_ / "other" / "run"));
}

// Folders readable by others are owner-only after the clean-up.
TEST_F(StaleDirs, LeavesTheBaseAndProviderFoldersOwnerOnly) {
  for (const char* p : {"claude", "codex"}) fs::create_directories(base_ / p / "work");
  // The folders are first opened to 0755, so the check below shows the clean-up narrowing them.
  for (const auto& d : {base_, base_ / "claude", base_ / "codex"}) fs::permissions(d, fs::perms(0755));
  remove_stale_session_dirs(base_);
  for (const auto& d : {base_, base_ / "claude", base_ / "codex"})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
}

// Missing trees, a file where a tree would be, and a missing base are all passed over.
TEST_F(StaleDirs, MissingOrOddEntriesAreIgnored) {
  fs::create_directories(base_ / "codex");
  // A regular file sits where the Codex run tree would be, and the clean-up removes it too.
  std::ofstream(base_ / "codex" / "run") << "a file";
  remove_stale_session_dirs(base_);
  EXPECT_FALSE(fs::exists(base_ / "codex" / "run"));
  // A base that does not exist raises nothing and leaves the real base untouched.
  remove_stale_session_dirs(base_ / "does-not-exist");
  EXPECT_TRUE(fs::exists(base_));
}

}  // namespace
}  // namespace korvel::host
