// The content security policy's header preparation and the access authority's decisions.
#include <gtest/gtest.h>

#include "shell/access.hpp"
#include "shell/csp.hpp"
#include "shell/web_url.hpp"

using namespace korvel::shell;

namespace {

// The constructor's text is kept as given. Prepare rewrites the page in place, giving each nonce
// placeholder its own 32-character nonce. The header it returns extends script-src with one
// 'nonce-…' per placeholder, in page order, then the file hashes, then the inline hashes.
// Directives listed in the second constructor argument, here style-src, are left as written.
TEST(ContentSecurityPolicy, AddsHashesAndFreshNoncesToScriptSrcOnly) {
  ContentSecurityPolicy p("default-src 'self'; script-src 'self' blob:; style-src 'self' 'unsafe-inline'", {"style-src"});
  EXPECT_EQ(p.text(), "default-src 'self'; script-src 'self' blob:; style-src 'self' 'unsafe-inline'");
  std::string html = "<script nonce=\"__KORVEL_CSP_NONCE__\"></script><script nonce=\"__KORVEL_CSP_NONCE__\"></script>";
  const std::string_view files[] = {"'sha256-A'"};
  const std::string_view inline_[] = {"'sha256-B'"};
  const std::string header = p.prepare(html, files, inline_);
  EXPECT_EQ(html.find("__KORVEL_CSP_NONCE__"), std::string::npos);
  // The nonce begins 7 characters after the start of `nonce="` and is read as 32 characters. A
  // nonce of any other length would fail the header comparison below.
  const auto n1 = html.substr(html.find("nonce=\"") + 7, 32);
  const auto n2 = html.substr(html.rfind("nonce=\"") + 7, 32);
  // Two placeholders in one page must get two different nonces.
  EXPECT_NE(n1, n2);
  EXPECT_EQ(header, "default-src 'self'; script-src 'self' blob: 'nonce-" + n1 + "' 'nonce-" + n2 +
                        "' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'");
  std::string again = "<script nonce=\"__KORVEL_CSP_NONCE__\"></script>";
  // Each prepare call draws fresh nonces, so a second page never carries n1 from the first.
  p.prepare(again, files, inline_);
  EXPECT_EQ(again.find(n1), std::string::npos) << "a nonce is never reused";
}

TEST(ContentSecurityPolicy, ExceptedScriptSrcIsLeftAlone) {
  // Here script-src itself is excepted, so prepare adds no hash and no nonce even though a file
  // hash is given. The empty page has no placeholder to replace.
  ContentSecurityPolicy p("script-src 'self'", {"script-src"});
  std::string html;
  const std::string_view files[] = {"'sha256-A'"};
  EXPECT_EQ(p.prepare(html, files, {}), "script-src 'self'");
}

// Builds an authority whose one capability reaches only the window labelled exactly "main" and
// grants event listen and unlisten.
AccessAuthority main_only() {
  auto r = AccessAuthority::resolve(builtin_manifests(),
                                    {Capability{"main", true, {"main"}, {"core:event:allow-listen", "core:event:allow-unlisten"}}});
  // EXPECT rather than ASSERT, because this helper returns a value. A failed resolve yields a
  // default-constructed authority, and the cases below then fail instead of crashing.
  EXPECT_TRUE(r);
  return r ? *r : AccessAuthority();
}

// Keys with the plugin: prefix are checked against the capability's grants. A plain key such as
// cli_status is a program command for any window label, but only when local is true.
TEST(AccessAuthority, GrantsOnlyWhatTheCapabilityNames) {
  const auto a = main_only();
  using D = AccessAuthority::Decision;
  struct Case {
    const char* key;
    bool local;
    const char* window;
    D expected;
  } cases[] = {
      {"plugin:event|listen", true, "main", D::allowed},
      {"plugin:event|unlisten", true, "main", D::allowed},
      {"plugin:event|listen", false, "main", D::refused},   // not a page the shell serves
      {"plugin:event|listen", true, "other", D::refused},   // another window
      {"plugin:event|listen", true, "mainx", D::refused},   // the pattern has no wildcard
      {"plugin:event|emit", true, "main", D::refused},
      {"plugin:window|close", true, "main", D::refused},
      {"plugin:opener|open_url", true, "main", D::refused},
      {"cli_status", true, "main", D::program_command},
      {"cli_status", true, "other", D::program_command},
      {"cli_status", false, "main", D::refused},
  };
  for (const auto& c : cases) EXPECT_EQ(a.decide(c.key, c.local, c.window), c.expected) << c.key << " " << c.window;
  // Only the two permissions named in the capability end up allowed, and nothing is denied.
  EXPECT_EQ(a.allowed().size(), 2u);
  EXPECT_TRUE(a.denied().empty());
}

TEST(AccessAuthority, DefaultSetsExpandAndUnknownPermissionsFail) {
  // core:default expands into the permissions of its set, which include event emit but not window
  // close. The pattern w* matches window-1.
  auto r = AccessAuthority::resolve(builtin_manifests(), {Capability{"c", true, {"w*"}, {"core:default"}}});
  ASSERT_TRUE(r);
  const auto& a = *r;
  EXPECT_EQ(a.decide("plugin:event|emit", true, "window-1"), AccessAuthority::Decision::allowed);
  EXPECT_EQ(a.decide("plugin:window|close", true, "window-1"), AccessAuthority::Decision::refused);
  // A permission that no manifest declares makes resolve fail, naming both the permission and the
  // capability.
  auto bad = AccessAuthority::resolve(builtin_manifests(), {Capability{"c", true, {"main"}, {"core:event:allow-fly"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::unknown_permission);
  EXPECT_EQ(bad.error().text, "unknown permission core:event:allow-fly in capability c");
}

// Only absolute URLs parse. Scheme and host are lower-cased, the default port and surrounding
// whitespace are dropped, inner spaces and angle brackets are percent-encoded, and backslashes act
// as slashes for https. Relative, empty or hostless special URLs fail.
TEST(WebUrl, ParsesWhatTheViewAndThePageWrite) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an absolute URL
  } cases[] = {
      {"HTTPS://UPPER.EXAMPLE/Path?Q=1", "https://upper.example/Path?Q=1"},
      {"https://x.example", "https://x.example/"},
      {"https://x.example:443/a", "https://x.example/a"},
      {"  https://x.example/a b\n", "https://x.example/a%20b"},
      {"https:\\\\x.example\\a", "https://x.example/a"},
      {"about:blank", "about:blank"},
      {"data:text/html,<p>x</p>", "data:text/html,%3Cp%3Ex%3C/p%3E"},
      {"korvel://localhost/index.html", "korvel://localhost/index.html"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"/relative", nullptr},
      {"", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_web_url(c.in);
    if (!c.out) {
      EXPECT_FALSE(u) << c.in;
    } else {
      // ASSERT ends the test here, so a failed parse is never dereferenced.
      ASSERT_TRUE(u) << c.in;
      EXPECT_EQ(u->buffer(), c.out) << c.in;
    }
  }
}

}  // namespace
