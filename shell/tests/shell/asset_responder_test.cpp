// The asset responder over the test site's embedded files: which addresses it serves, with which type
// and policy, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/asset_responder.hpp"

using namespace korvel::shell;

namespace {

// The policy every document test starts from. site_context passes "style-src" as its second
// argument, and the nonce test expects nonces and hashes to be added to script-src only, while
// style-src stays as written.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self'";

// The context shared by the serving tests: the embedded test site together with kPolicy.
Context site_context() {
  Context ctx;
  ctx.assets = &embedded_assets();
  ctx.csp = ContentSecurityPolicy(kPolicy, {"style-src"});
  return ctx;
}

// Walks the response's header pairs and returns the first whose name compares equal, or null. This
// lets a test tell a missing header apart from one that is present.
const std::string* header(const AssetResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return &v;
  return nullptr;
}

// Reads the expected body straight from the embedded set, without the responder. It gives an empty
// string when the path is not in the set or cannot be read.
std::string body_of(std::string_view path) {
  const AssetEntry* e = embedded_assets().find(path);
  return e ? embedded_assets().read(*e).value_or("") : "";
}

TEST(AssetResponder, ServesTheShellsOwnOriginOnly) {
  struct Case {
    std::string_view uri;
    std::string_view file;  // served file; empty: refused as unknown_host
    std::string_view mime;
  };
  // "/index" and unknown paths both come back as index.html. Each refused address (a port, user
  // info, another host, another scheme, unparseable text or empty text) gives the same
  // unknown_host refusal.
  const Case cases[] = {
      {"korvel://localhost/", "/index.html", "text/html"},
      {"korvel://localhost/index.html", "/index.html", "text/html"},
      {"korvel://localhost/index", "/index.html", "text/html"},
      {"korvel://localhost/app.js", "/app.js", "text/javascript"},
      {"korvel://localhost/no/such/page", "/index.html", "text/html"},  // the document's own routes
      {"korvel://localhost/%61pp.js", "/app.js", "text/javascript"},    // the path is decoded first
      {"korvel://localhost:8080/index.html", "", ""},
      {"korvel://user@localhost/index.html", "", ""},
      {"korvel://otherhost/index.html", "", ""},
      {"https://localhost/index.html", "", ""},
      {"not an address", "", ""},
      {"", "", ""},
  };
  const Context ctx = site_context();
  for (const auto& c : cases) {
    auto r = respond_asset(ctx, c.uri);
    if (c.file.empty()) {
      ASSERT_FALSE(r) << c.uri;
      EXPECT_EQ(r.error(), AssetRefusal::unknown_host) << c.uri;
      EXPECT_EQ(to_string(r.error()), "unknown asset host");
      continue;
    }
    ASSERT_TRUE(r) << c.uri << ": " << to_string(r.error());
    EXPECT_EQ(r->mime, c.mime) << c.uri;
    EXPECT_EQ(r->body, body_of(c.file)) << c.uri;
    // Only HTML responses carry a policy header. For example, app.js comes back with none.
    EXPECT_EQ(header(*r, "Content-Security-Policy") != nullptr, c.mime == "text/html") << c.uri;
  }
}

// Each document gets fresh nonces in place of the placeholder, and the policy lists them with the
// set's script hashes in script-src only.
TEST(AssetResponder, DocumentPolicyNamesItsNoncesAndTheScriptHashes) {
  const Context ctx = site_context();
  auto first = respond_asset(ctx, "korvel://localhost/nonce.html");
  auto second = respond_asset(ctx, "korvel://localhost/nonce.html");
  ASSERT_TRUE(first && second);
  // Both responses are checked the same way, so each must carry its own nonce in its body and in
  // its header.
  for (const auto* r : {&*first, &*second}) {
    const std::string tag = "<script nonce=\"";
    const auto at = r->body.find(tag);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r->body.find(ContentSecurityPolicy::nonce_placeholder), std::string::npos);
    // The nonce is taken as the 32 characters right after the opening quote of the first script
    // tag's nonce attribute.
    const std::string nonce = r->body.substr(at + tag.size(), 32);
    // The expected order inside script-src is 'self', then the nonce, then the set's script
    // hashes, then this document's own inline hashes.
    std::string expected = "default-src 'self'; script-src 'self' 'nonce-" + nonce + "'";
    for (auto h : embedded_assets().script_hashes) expected.append(" ").append(h);
    for (auto h : embedded_assets().inline_hashes_of(*embedded_assets().find("/nonce.html"))) expected.append(" ").append(h);
    expected += "; style-src 'self'";
    const std::string* csp = header(*r, "Content-Security-Policy");
    ASSERT_NE(csp, nullptr);
    EXPECT_EQ(*csp, expected);
  }
  EXPECT_FALSE(embedded_assets().script_hashes.empty());
  // Two loads of the same file give different bodies, which shows that the nonces are not reused
  // between responses.
  EXPECT_NE(first->body, second->body);
}

TEST(AssetResponder, RefusesWhatItCannotServe) {
  // A set whose one file's stored bytes are no Brotli stream; a set with no files at all.
  static const unsigned char junk[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  static const AssetEntry broken[] = {{"/index.html", 0, sizeof junk, 100, 0, 0}};
  const AssetSet corrupt{broken, junk, {}, {}};
  const AssetSet empty{};
  struct Case {
    const AssetSet* assets;
    AssetRefusal expected;
    std::string_view text;
  };
  // Each case leads to its own refusal. A null set fails with no_asset_set, a set with no files
  // fails the lookup with no_such_asset, and stored bytes that do not decode give corrupt_asset
  // instead of a body.
  const Case cases[] = {
      {nullptr, AssetRefusal::no_asset_set, "no asset set"},
      {&empty, AssetRefusal::no_such_asset, "no such asset"},
      {&corrupt, AssetRefusal::corrupt_asset, "corrupt asset"},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.assets = c.assets;
    auto r = respond_asset(ctx, "korvel://localhost/index.html");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

TEST(AssetResponder, NoPolicyHeaderWithoutAPolicy) {
  Context ctx;
  ctx.assets = &embedded_assets();
  // Without a policy the response has no headers at all, even for a document that holds a nonce.
  auto r = respond_asset(ctx, "korvel://localhost/nonce.html");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->headers.empty());
}

TEST(AssetResponder, TypesByExtension) {
  // The extension is matched by case, so "/a.HTML" falls through to octet-stream. Only the last
  // extension counts: ".js.map" is JSON. A path with no extension is octet-stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a.html", "text/html"},          {"/a.mjs", "text/javascript"}, {"/a.css", "text/css"},
      {"/a.wasm", "application/wasm"},   {"/a.svg", "image/svg+xml"},   {"/a.woff2", "font/woff2"},
      {"/a.webmanifest", "application/manifest+json"},                  {"/a.js.map", "application/json"},
      {"/README", "application/octet-stream"},                          {"/a.HTML", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_of(path), mime) << path;
}

}  // namespace
