// Model names, the owner-only session files, the turn text and the session working directory.
#include "launch/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "launch/claude.hpp"
#include "launch/message.hpp"
#include "launch/workdir.hpp"
#include "testing/temp_dir.hpp"

namespace launch = korvel::launch;
using korvel::testing::mode_of;
using korvel::testing::TempDir;

namespace {

// Reads the whole file as raw bytes through the stream buffer, so binary content such as the
// scattered bytes in the large-content test compares exactly; a missing file yields an empty
// string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the file-creation mask for one scope, so that modes come out the same on every machine.
class UmaskGuard {
  // The mask that was in force before construction, restored by the destructor.
  mode_t old_;

 public:
  // umask installs the new mask and returns the previous one in the same call, which is why the
  // old value can be captured directly in the initializer.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }
};

// One row of the model-name table: the name passed to valid_model and the verdict expected for it.
struct ModelCase {
  std::string name;
  bool ok;
};

// The rows fix the length bound (64 bytes pass, 65 fail), a first byte that may be a letter or
// digit but not "-", "." or "_", and the rejection of white space, other punctuation and non-ASCII
// bytes. They also reject two exact reserved names and a set of dash-prefixed option spellings.
TEST(ValidModel, Table) {
  const ModelCase cases[] = {
      {"opus", true},
      {"claude-sonnet-4-5", true},
      {"gpt-5.1-codex", true},
      {"us.anthropic/claude:1[1m]", true},  // "/" ":" "[" "]" pass
      {"9lives", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"-opus", false},
      {".hidden", false},
      {"_x", false},
      {"two words", false},
      {"tab\there", false},
      {"semi;colon", false},
      {"plus+", false},
      {"caf\xc3\xa9", false},
      {"bypassPermissions", false},
      {"danger-full-access", false},
      {"bypasspermissions", true},  // the reserved words are compared byte for byte
      {"danger-full-access2", true},
      {"--bare", false},
      {"--dangerously-skip-permissions", false},
      {"--dangerously-bypass-approvals-and-sandbox", false},
      {"--always-approve", false},
      {"--yolo", false},
      {"--full-auto", false},
      {"--add-dir", false},
  };
  // The name is streamed into the failure message so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(launch::valid_model(c.name), c.ok) << c.name;
}

// With the mask at zero, a plain create would keep any mode bits the caller asks for, so a 0600
// result shows the function itself limits the mode to the owner.
TEST(WritePrivateFile, CreatesOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  UmaskGuard umask(0);
  auto path = dir.path() / "f";
  ASSERT_TRUE(launch::write_private_file(path, "abc"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_all(path), "abc");
}

// No umask guard here: the 0640 mode set by chmod on the existing file must survive, which shows
// the call truncates the file in place rather than recreating it.
TEST(WritePrivateFile, TruncatesExistingAndKeepsItsMode) {
  TempDir dir;
  auto path = dir.path() / "f";
  { std::ofstream(path) << "a much longer earlier content"; }
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(launch::write_private_file(path, "new"));
  EXPECT_EQ(read_all(path), "new");
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST(WritePrivateFile, WritesLargeAndEmptyContent) {
  TempDir dir;
  std::string big(3 << 20, 'x');
  // 3 << 20 is 3 MiB of 'x'. Every 4099th byte becomes i % 251; for example, index 4099 gets 83
  // and index 0 gets a zero byte. The content therefore is not uniform and contains NUL bytes that
  // must round-trip.
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(launch::write_private_file(dir.path() / "big", big));
  EXPECT_EQ(read_all(dir.path() / "big"), big);
  ASSERT_TRUE(launch::write_private_file(dir.path() / "empty", ""));
  // The empty write must still create the file, with size zero.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "empty"), 0u);
}

// The error carries both the system error code and its message text; here the parent directory
// "nope" does not exist.
TEST(WritePrivateFile, MissingDirectoryGivesTheIoError) {
  TempDir dir;
  auto written = launch::write_private_file(dir.path() / "nope" / "f", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, boost::system::errc::no_such_file_or_directory);
  EXPECT_EQ(written.error().text, "No such file or directory");
}

// The config lands in the given directory as mcp.json and must hold exactly the text that
// claude::mcp_config_json builds for the same config.
TEST(WriteMcpConfigFile, WritesTheJsonOwnerOnly) {
  TempDir dir;
  UmaskGuard umask(0);
  launch::McpServerConfig mcp{"/app/korvel-mcp", "http://127.0.0.1:9", dir.path() / "secret"};
  auto path = launch::write_mcp_config_file(dir.path(), mcp);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "mcp.json");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(read_all(*path), *launch::claude::mcp_config_json(mcp));
}

// A missing target directory and a secret-file path ending in the lone byte 0x80, which is not
// valid UTF-8, both map to LaunchError::InvalidPath rather than to an I/O error.
TEST(WriteMcpConfigFile, FailuresAreInvalidPath) {
  TempDir dir;
  launch::McpServerConfig mcp{"/app/korvel-mcp", "http://127.0.0.1:9", "/s"};
  auto missing = launch::write_mcp_config_file(dir.path() / "does-not-exist", mcp);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), launch::LaunchError::InvalidPath);
  mcp.secret_file = std::string("/s\x80");
  auto bad = launch::write_mcp_config_file(dir.path(), mcp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), launch::LaunchError::InvalidPath);
  // The rejected config leaves no mcp.json behind, so a bad path must not produce even a partial
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mcp.json"));
}

// Same owner-only contract as the MCP file, here with the file named instructions.md and the text
// written verbatim.
TEST(WriteInstructionsFile, WritesTheTextOwnerOnlyOrGivesTheIoError) {
  TempDir dir;
  UmaskGuard umask(0);
  auto path = launch::write_instructions_file(dir.path(), "Be brief.\n");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "instructions.md");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(read_all(*path), "Be brief.\n");
  auto missing = launch::write_instructions_file(dir.path() / "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, boost::system::errc::no_such_file_or_directory);
}

// One turn-message row: the provider kind, whether it is the first turn, the editor context and
// the full message expected.
struct TurnCase {
  const char* name;
  bool is_codex;
  bool first_turn;
  std::string context;
  std::string expected;
};

// Per the rows, only a Codex first turn carries the preamble, followed by a blank line. Context
// that is empty or only white space, including U+2003 and U+00A0 encoded as UTF-8, becomes "(no
// editor context)". Trailing white space at the end of the context is removed, while leading
// indentation is kept.
TEST(TurnMessage, Table) {
  const std::string pre = "Use the tools.";
  const TurnCase cases[] = {
      {"Codex first turn carries the preamble", true, true, "file.ts:3",
       "Use the tools.\n\n# Korvel context\nfile.ts:3\n\n# User request\nDo it"},
      {"Codex later turn", true, false, "file.ts:3", "# Korvel context\nfile.ts:3\n\n# User request\nDo it"},
      {"Claude Code first turn", false, true, "file.ts:3", "# Korvel context\nfile.ts:3\n\n# User request\nDo it"},
      {"empty context", false, false, "", "# Korvel context\n(no editor context)\n\n# User request\nDo it"},
      {"white-space context", true, false, "  \n\t\n ",
       "# Korvel context\n(no editor context)\n\n# User request\nDo it"},
      {"Unicode white space only", false, false, "\xe2\x80\x83\xc2\xa0",
       "# Korvel context\n(no editor context)\n\n# User request\nDo it"},
      {"leading space kept, trailing removed", false, false, "  indented\n  code  \n\n",
       "# Korvel context\n  indented\n  code\n\n# User request\nDo it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch::message::turn_message(c.is_codex, c.first_turn, pre, c.context, "Do it"), c.expected)
        << c.name;
  }
}

// Unlike the context, the user message keeps its leading and trailing white space and its blank
// lines.
TEST(TurnMessage, UserMessageUnchanged) {
  std::string msg = "  keep\n\nall of this  \n";
  EXPECT_EQ(launch::message::turn_message(false, false, "", "x", msg),
            "# Korvel context\nx\n\n# User request\n" + msg);
}

// Two sessions made on the same base must get distinct names: "s-" followed by 16 alphanumeric
// characters, 18 in all. Each directory must have mode 0700 even with a zero umask.
TEST(SessionWorkdir, CreatesFreshOwnerOnlyDirectoriesAndRemovesThem) {
  TempDir dir;
  UmaskGuard umask(0);
  auto base = dir.path() / "a" / "b" / "work";  // parents are created too
  std::set<std::filesystem::path> seen;
  {
    auto first = launch::SessionWorkdir::create(base);
    auto second = launch::SessionWorkdir::create(base);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    for (auto* w : {&*first, &*second}) {
      auto name = w->path().filename().string();
      EXPECT_EQ(w->path().parent_path(), base);
      EXPECT_EQ(name.size(), 18u) << name;
      EXPECT_EQ(name.rfind("s-", 0), 0u) << name;
      for (char c : name.substr(2)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
      EXPECT_EQ(mode_of(w->path()), 0700u);
      seen.insert(w->path());
    }
    EXPECT_EQ(seen.size(), 2u);
    // The folders made on the way are owner-only too: other users cannot list the sessions.
    for (const auto& p : {dir.path() / "a", dir.path() / "a" / "b", base}) EXPECT_EQ(mode_of(p), 0700u) << p;
    // Nested content is added so that destruction has to remove a non-empty tree, not just an
    // empty directory.
    std::filesystem::create_directories(first->path() / "deep" / "er");
    std::ofstream(first->path() / "deep" / "file") << "x";
  }
  // Leaving the scope destroyed both values, which removed their directories, while the shared
  // base stays in place.
  for (const auto& p : seen) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_directory(base));
}

// After a move, only the new value removes the directory on destruction.
TEST(SessionWorkdir, MovedValueOwnsTheDirectory) {
  TempDir dir;
  std::filesystem::path p;
  {
    auto created = launch::SessionWorkdir::create(dir.path());
    ASSERT_TRUE(created);
    // The moved-to value takes over the path; *created stays in its moved-from state.
    launch::SessionWorkdir moved = std::move(*created);
    p = moved.path();
    { auto gone = std::move(*created); }  // destroying the moved-from value removes nothing
    EXPECT_TRUE(std::filesystem::is_directory(p));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}

// A regular file sitting where a parent directory should be makes creation fail with ENOTDIR,
// reported with both its code and its text.
TEST(SessionWorkdir, BaseThatCannotBeCreatedGivesTheIoError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto w = launch::SessionWorkdir::create(dir.path() / "file" / "work");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, boost::system::errc::not_a_directory);
  EXPECT_EQ(w.error().text, "Not a directory");
}

}  // namespace
