// The navigation guard's table over a built shell (it needs a display, but no window).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "main/app_context.hpp"
#include "main/navigation.hpp"
#include "shell/web_url.hpp"

using namespace korvel;

namespace {

// Every address in the table must parse, and the guard's verdict must match the expected one: only
// about:, data:, blob: and the korvel scheme on the bare host localhost, with no port, empty port
// or user info, pass.
TEST(AllowNavigation, BySchemeAndHost) {
  // Building the shell starts GTK, which the sanitizer run leaves out with the window tests.
  if (const char* skip = std::getenv("KORVEL_SKIP_WINDOW_TESTS"); skip && std::string_view(skip) != "0")
    GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  static const shell::AssetSet empty{};
  auto ctx = main::app_context(empty);
  ASSERT_TRUE(ctx);
  shell::Builder b;  // no URL opener: an https address is refused, and opening it fails quietly
  auto app = b.build(std::move(*ctx));
  ASSERT_TRUE(app) << app.error().text;
  // An empty port ("localhost:") and a user name with or without a password are refused just like
  // a different host, so the guard compares the whole authority rather than the host name alone.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"about:blank", true},
      {"about:srcdoc", true},
      {"data:text/html,hello", true},
      {"blob:korvel://localhost/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", true},
      {"korvel://localhost/index.html", true},
      {"korvel://localhost/", true},
      {"korvel://localhost.evil/index.html", false},
      {"korvel://other/index.html", false},
      // The asset responder serves nothing here, so the page would become an error page.
      {"korvel://localhost:8080/index.html", false},
      {"korvel://localhost:/index.html", false},
      {"korvel://user@localhost/index.html", false},
      {"korvel://user:pw@localhost/index.html", false},
      {"https://external.example/", false},
      {"http://localhost/", false},
      {"https://localhost/", false},
      {"file:///etc/passwd", false},
      {"mailto:a@b.example", false},
      {"javascript:alert(1)", false},
      {"ipc://localhost/cmd", false},
  };
  for (const auto& c : cases) {
    auto u = shell::parse_web_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(main::allow_navigation(*app, *u), c.allowed) << c.url;
  }
  // open_in_browser checks the scheme before it reaches the opener: http fails with only_https,
  // while https passes that check and fails only because this builder has no URL opener.
  auto u = shell::parse_web_url("http://x.example/");
  EXPECT_EQ(main::open_in_browser(*app, *u).error(), "only_https");
  auto s = shell::parse_web_url("https://x.example/");
  EXPECT_EQ(main::open_in_browser(*app, *s).error(), "open_failed: the url opener facility is not added");
}

// Only the context is built here, never the shell, so this test does not take the window-test
// skip.
TEST(AppContext, IdentityPolicyAndCapability) {
  static const shell::AssetSet empty{};
  auto ctx = main::app_context(empty);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->product_name, "Korvel");
  EXPECT_EQ(ctx->version, "0.1.0");
  EXPECT_TRUE(ctx->identifier.ends_with(".desktop"));
  EXPECT_EQ(ctx->csp_exceptions, std::vector<std::string>{"style-src"});
  const std::string policy = ctx->csp.text();
  // Ten semicolons mean eleven directives, from default-src first to base-uri last.
  EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 10);
  EXPECT_TRUE(policy.starts_with("default-src 'self' ipc: http://"));
  EXPECT_TRUE(policy.ends_with("object-src 'none'; base-uri 'self'"));
  // The bytes at 3, 7, 11 and so on must all be 255, so the icon is checked as four-byte pixels
  // whose last byte says it is opaque.
  EXPECT_EQ(ctx->window_icon.size(), 4096u);
  for (std::size_t i = 3; i < ctx->window_icon.size(); i += 4) ASSERT_EQ(ctx->window_icon[i], 255) << "opaque";
  // Exactly two grants exist, event listen and unlisten, and the first applies only to windows
  // matching "main".
  ASSERT_EQ(ctx->authority.allowed().size(), 2u);
  EXPECT_EQ(ctx->authority.allowed()[0].key, "plugin:event|listen");
  EXPECT_EQ(ctx->authority.allowed()[1].key, "plugin:event|unlisten");
  EXPECT_EQ(ctx->authority.allowed()[0].grant.window_patterns, std::vector<std::string>{"main"});
}

}  // namespace
