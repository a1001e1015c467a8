// The shared pieces of the cli_ command bodies and of setup that need no window.
#include <gtest/gtest.h>

#include "cli/error.hpp"
#include "main/setup.hpp"

using namespace korvel;

namespace {

TEST(ParseProvider, KeysAndQuotedRefusals) {
  EXPECT_EQ(cli::parse_provider("claude").value(), provider::Provider::Claude);
  EXPECT_EQ(cli::parse_provider("codex").value(), provider::Provider::Codex);
  struct Case {
    std::string key;
    const char* message;
  } cases[] = {
      {"Claude", "unknown provider \"Claude\""},
      {"", "unknown provider \"\""},
      {"a\"b\\c", "unknown provider \"a\\\"b\\\\c\""},
      {"x\ny\tz\r", "unknown provider \"x\\ny\\tz\\r\""},
      {std::string("\x01\x1f", 2), "unknown provider \"\\u{1}\\u{1f}\""},
      {"códex", "unknown provider \"códex\""},
  };
  for (const auto& c : cases) {
    auto r = cli::parse_provider(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().code, "invalid_arguments");
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(IntoReply, SuccessUnchangedFailureAsCodeThenMessage) {
  auto ok = cli::into_reply(cli::BodyResult(boost::system::in_place_value, R"({"turnId":"t"})"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, R"({"turnId":"t"})");
  auto bad = cli::into_reply(cli::CommandError::literal("session_closed", "unknown session"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, R"({"code":"session_closed","message":"unknown session"})");
}

TEST(ShimPath, FirstMatchWins) {
  EXPECT_EQ(main::resolve_shim_path("", std::filesystem::path("/opt/k/korvel-desktop")), "");
  EXPECT_EQ(main::resolve_shim_path("/x/shim", std::filesystem::path("/opt/k/korvel-desktop")), "/x/shim");
  EXPECT_EQ(main::resolve_shim_path(nullptr, std::filesystem::path("/opt/k/korvel-desktop")), "/opt/k/korvel-mcp");
  EXPECT_EQ(main::resolve_shim_path(nullptr, std::filesystem::path("korvel-desktop")), "korvel-mcp");
  EXPECT_EQ(main::resolve_shim_path(nullptr, std::nullopt), "korvel-mcp");
  auto exe = main::current_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "t_desktop_tests_main_commands_test");
}

TEST(MainWindow, Settings) {
  const auto w = main::main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Korvel");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1024, 680));
  EXPECT_NE(w.init_script.find("__korvelDesktopInit"), std::string::npos);
  EXPECT_TRUE(w.navigation_guard);
}

}  // namespace
