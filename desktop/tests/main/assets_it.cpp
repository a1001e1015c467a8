// The asset responder and the content security policy, seen from the page in the real window.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/json.hpp"
#include "testing/webdriver.hpp"

using namespace korvel::testing;

namespace {

std::filesystem::path fixture() { return binary_dir() / "desktop/tests/main/korvel-desktop-fixture"; }

class AssetsTest : public ::testing::Test {
 protected:
  std::unique_ptr<DesktopSession> s;
  void SetUp() override {
    if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
    s = std::make_unique<DesktopSession>(SessionOptions{fixture(), {}});
    ASSERT_TRUE(s->ok()) << s->error();
    ASSERT_TRUE(s->error().empty()) << s->error();
  }
  // fetch(path) in the page: status, content type, policy header and the body (text or bytes).
  boost::json::value fetch(const std::string& path, bool bytes = false) {
    return s->execute_async(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0]).then(async r => done({status: r.status,"
        " csp: r.headers.get('content-security-policy'),"
        " body: arguments[1] ? Array.from(new Uint8Array(await r.arrayBuffer())) : await r.text()}),"
        " e => done({error: String(e)}));",
        boost::json::array{boost::json::value(path), boost::json::value(bytes)});
  }
  std::string body_of(const std::string& path) {
    auto v = fetch(path);
    return v.is_object() && v.as_object().contains("body") ? std::string(v.at("body").as_string()) : std::string();
  }
};

TEST_F(AssetsTest, LookupOrderOfTheResponder) {
  struct Case {
    const char* path;
    const char* expect;  // a text that the served document holds
  } cases[] = {
      {"/", "<title>fixture</title>"},
      {"/index.html", "<title>fixture</title>"},
      {"/about", "<title>about page</title>"},             // path + ".html"
      {"/about/", "<title>about page</title>"},            // one trailing "/" removed
      {"/docs", "<title>docs index</title>"},              // path + "/index.html"
      {"/docs/", "<title>docs index</title>"},
      {"/no/such/route", "<title>fixture</title>"},        // every unknown path gets the entry document
      {"/%61bout", "<title>about page</title>"},           // percent-decoded before the lookup
      {"/../../etc/passwd", "<title>fixture</title>"},     // never outside the asset set
      {"/%2e%2e/%2e%2e/etc/passwd", "<title>fixture</title>"},
      {"/fixture.js", "window.__violations"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(body_of(c.path).find(c.expect), std::string::npos) << c.path;
  }
  const std::string long_name = "/" + std::string(5000, 'a');
  EXPECT_NE(body_of(long_name).find("<title>fixture</title>"), std::string::npos);
}

TEST_F(AssetsTest, PrecompressedCopiesAreServedAsTheirOwnBytes) {
  for (const char* name : {"fixture.js.gz", "fixture.js.br"}) {
    std::ifstream in(std::filesystem::path(KORVEL_SOURCE_DIR) / "desktop/tests/main/site" / name, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = fetch(std::string("/") + name, true);
    ASSERT_TRUE(v.is_object() && v.as_object().contains("body")) << korvel::json::to_text(v);
    std::string got;
    for (const auto& b : v.at("body").as_array()) got += static_cast<char>(b.to_number<int>());
    EXPECT_EQ(got, expected) << name;
  }
}

TEST_F(AssetsTest, PolicyHeaderOnHtmlOnly) {
  for (const char* path : {"/", "/about", "/docs/", "/unknown-route"}) {
    auto v = fetch(path);
    ASSERT_TRUE(v.at("csp").is_string()) << path;
    const std::string csp(v.at("csp").as_string());
    EXPECT_NE(csp.find("default-src 'self' ipc:"), std::string::npos) << path;
    EXPECT_NE(csp.find("'sha256-"), std::string::npos) << path;  // the script file hashes
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' https://"), std::string::npos);
    const auto style = csp.substr(csp.find("style-src"));
    EXPECT_EQ(style.substr(0, style.find(';')).find("sha256"), std::string::npos) << "nothing added to style-src";
  }
  for (const char* path : {"/fixture.js", "/fixture.js.gz"}) EXPECT_TRUE(fetch(path).at("csp").is_null()) << path;
}

TEST_F(AssetsTest, PolicyInThePage) {
  // The inline scripts of the entry document run: one by its listed hash, one by the shell's nonce.
  EXPECT_EQ(s->execute("return window.__inlineHashed === true && window.__inlineNonce === true;"), boost::json::value(true));
  // Inline styles apply, and so do style elements made by scripts.
  EXPECT_EQ(s->execute("return getComputedStyle(document.getElementById('styled')).color;"),
            boost::json::value("rgb(1, 2, 3)"));
  EXPECT_EQ(s->execute("const st = document.createElement('style'); st.textContent = '#styled { background-color: rgb(4, 5, 6); }';"
                       "document.head.appendChild(st);"
                       "return getComputedStyle(document.getElementById('styled')).backgroundColor;"),
            boost::json::value("rgb(4, 5, 6)"));
  // An inline script without a listed hash does not run; code from text is refused.
  EXPECT_EQ(s->execute("const sc = document.createElement('script'); sc.textContent = 'window.__injected = true';"
                       "document.body.appendChild(sc); return window.__injected === true;"),
            boost::json::value(false));
  EXPECT_EQ(s->execute("try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }"), boost::json::value("EvalError"));
  EXPECT_EQ(s->execute("try { new Function('return 1')(); return 'ran'; } catch (e) { return e.name; }"),
            boost::json::value("EvalError"));
  // WebAssembly compiles; a blob worker runs.
  EXPECT_EQ(s->execute_async("const done = arguments[0];"
                             "WebAssembly.compile(new Uint8Array([0,97,115,109,1,0,0,0])).then(() => done('compiled'), e => done(String(e)));"),
            boost::json::value("compiled"));
  EXPECT_EQ(s->execute_async("const done = arguments[0];"
                             "const w = new Worker(URL.createObjectURL(new Blob(['postMessage(42)'], {type: 'text/javascript'})));"
                             "w.onmessage = e => done(e.data); w.onerror = e => done('error');"),
            boost::json::value(42));
}

TEST_F(AssetsTest, OutsideConnectSourcesAndPlainHttpImagesAreRefused) {
  // The page's record of each refusal (its policy violation report) is waited for, with a bound.
  auto fetched = s->execute_async(
      "const done = arguments[0];"
      "fetch('https://elsewhere.example/data').then(() => done('fetched'), () => {"
      "  window.__image = new Image(); window.__image.src = 'http://images.example/pic.png';"
      "  done('refused');"
      "});");
  EXPECT_EQ(fetched, boost::json::value("refused"));
  const char* reported =
      "return window.__violations.some(e => e.directive.startsWith('connect-src')) &&"
      "  window.__violations.some(e => e.directive.startsWith('img-src'));";
  EXPECT_TRUE(s->wait_until(reported, 15)) << korvel::json::to_text(s->execute("return window.__violations;"));
}

}  // namespace
