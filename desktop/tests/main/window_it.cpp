// The main window of korvel-desktop driven through WebDriver: the command channel and its refusals,
// events and access control, links and navigation, window size and exit.
#include <gtest/gtest.h>

#include <signal.h>

#include "common/json.hpp"
#include "testing/processes.hpp"
#include "testing/webdriver.hpp"

using namespace korvel::testing;
namespace bj = boost::json;

namespace {

std::filesystem::path fixture() { return binary_dir() / "desktop/tests/main/korvel-desktop-fixture"; }
std::filesystem::path desktop() { return binary_dir() / "desktop/korvel-desktop"; }

std::string text(const bj::value& v) { return korvel::json::to_text(v); }

// A session on the fixture with a URL recorder as the desktop's https handler.
class WindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<DesktopSession> s;
  std::filesystem::path recorder;
  void start(const std::filesystem::path& binary, std::map<std::string, std::string> env = {}) {
    if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
    char tmpl[] = "/tmp/korvel-recorder-XXXXXX";
    home_ = mkdtemp(tmpl);
    recorder = install_url_recorder(home_);
    env["XDG_DATA_HOME"] = (home_ / "data").string();
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    s = std::make_unique<DesktopSession>(SessionOptions{binary, env});
    ASSERT_TRUE(s->ok()) << s->error();
    ASSERT_TRUE(s->error().empty()) << s->error();
  }
  void SetUp() override { start(fixture()); }
  void TearDown() override {
    s.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  bj::value failure(const std::string& cmd, const std::string& args) {
    auto v = s->invoke(cmd, args);
    EXPECT_EQ(v.at("ok"), bj::value(false)) << cmd << " " << args << " -> " << text(v);
    return v.as_object().contains("error") ? v.at("error") : bj::value();
  }
  std::vector<std::string> urls_until_sentinel() { return korvel::testing::urls_until_sentinel(*s, recorder); }
  // The navigation guard's count of refused navigations.
  std::int64_t refused_navigations() {
    auto v = s->invoke("fixture_refused_navigations");
    EXPECT_EQ(v.at("ok"), bj::value(true)) << text(v);
    return v.at("ok") == bj::value(true) ? v.at("value").to_number<std::int64_t>() : -1;
  }
  // Waits (boundedly) until the guard's count has gone past `before`.
  bool refused_navigations_exceed(std::int64_t before) {
    return korvel::testing::eventually([&] { return refused_navigations() > before; }, std::chrono::seconds(10));
  }
  // Starts a navigation by script and waits (boundedly) until the guard has recorded its refusal.
  bool navigation_refused(const std::string& address) {
    const auto before = refused_navigations();
    s->execute("location.href = " + bj::serialize(bj::value(address)) + ";");
    return refused_navigations_exceed(before);
  }
  std::filesystem::path home_;
};

TEST_F(WindowTest, ArgumentRefusals) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  } cases[] = {
      {"cli_send", R"({"sessionId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "text": "hi"})",
       "invalid args `context` for command `cli_send`: command cli_send missing required key context"},
      {"cli_send", R"({"sessionId": "not-a-uuid", "text": "hi", "context": ""})",
       "invalid args `sessionId` for command `cli_send`: invalid value: string \"not-a-uuid\", expected a formatted UUID string"},
      {"cli_send", R"({"sessionId": 7, "text": "hi", "context": ""})",
       "invalid args `sessionId` for command `cli_send`: invalid type: integer `7`, expected a formatted UUID string"},
      {"cli_send", R"({"sessionId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "text": 5, "context": ""})",
       "invalid args `text` for command `cli_send`: invalid type: integer `5`, expected a string"},
      {"cli_session_open", R"({"params": "x"})",
       "invalid args `params` for command `cli_session_open`: invalid type: string \"x\", expected struct SessionOpen"},
      {"cli_session_open", R"({"params": null})",
       "invalid args `params` for command `cli_session_open`: invalid type: null, expected struct SessionOpen"},
      // The array form reaches the body, which counts its elements.
      {"cli_session_open", R"({"params": ["claude"]})",
       "invalid args `params` for command `cli_session_open`: invalid length 1, expected struct SessionOpen with 6 elements"},
      {"cli_session_open", R"({})",
       "invalid args `params` for command `cli_session_open`: command cli_session_open missing required key params"},
      {"cli_session_close", R"({"sessionId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "deleteHistory": "yes"})",
       "invalid args `deleteHistory` for command `cli_session_close`: invalid type: string \"yes\", expected a boolean"},
      {"cli_tool_result", R"({"turnId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "callId": "c-1", "ok": true})",
       "invalid args `result` for command `cli_tool_result`: command cli_tool_result missing required key result"},
      {"desktop_oauth_wait", R"({"session": "abc", "timeoutSecs": -1})",
       "invalid args `timeoutSecs` for command `desktop_oauth_wait`: invalid value: integer `-1`, expected u64"},
      {"open_external", R"({})", "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"open_external", R"({"url": ["https://x.example/"]})",
       "invalid args `url` for command `open_external`: invalid type: sequence, expected a string"},
      {"cli_send", "new Uint8Array([1, 2])",
       "invalid args `sessionId` for command `cli_send`: command cli_send expected a value for key sessionId but the IPC call used a bytes payload"},
      {"CLI_STATUS", "{}", "command CLI_STATUS not found"},
      {"no_such_command", "{}", "command no_such_command not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.cmd, c.args), bj::value(c.error)) << c.cmd << " " << c.args;
}

TEST_F(WindowTest, OptionalArgumentsAcceptNullAndReachTheBody) {
  // A null or missing optional argument passes the argument layer; the body slot answers.
  for (const char* args : {R"({"sessionId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "deleteHistory": null})",
                           R"({"sessionId": "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"})"}) {
    EXPECT_EQ(failure("cli_session_close", args),
              (bj::value{{"code", "session_closed"}, {"message", "unknown session"}}))
        << args;
  }
  // Huge arguments are read like small ones.
  const std::string big(2 * 1024 * 1024, 'x');
  auto v = failure("cli_send", "{\"sessionId\": \"x\", \"text\": \"" + big + "\", \"context\": \"\"}");
  EXPECT_TRUE(v.is_string() && v.as_string().starts_with("invalid args `sessionId`")) << text(v).substr(0, 200);
}

TEST_F(WindowTest, OpenExternal) {
  EXPECT_EQ(failure("open_external", R"({"url": "/relative/path"})"), bj::value("invalid_url"));
  EXPECT_EQ(failure("open_external", R"({"url": "http://plain.example/"})"), bj::value("only_https"));
  EXPECT_EQ(failure("open_external", R"({"url": "mailto:a@b.example"})"), bj::value("only_https"));
  // Addresses the URL standard refuses: a port above 65535, a forbidden host code point once
  // decoded, an invalid IPv4 form.
  for (const char* bad : {"https://x.example:99999/", "https://ex%3cample.com/", "https://a%20b/", "https://1.2.3.4.5/"})
    EXPECT_EQ(failure("open_external", std::string(R"({"url": ")") + bad + "\"}"), bj::value("invalid_url")) << bad;
  // The opener gets the serialised form: scheme and host lower case, an international host in IDNA ASCII.
  for (const char* good : {"HTTPS://UPPER.EXAMPLE/Path?Q=1", "https://b\u00fccher.example:0443/", "https://0x7f.1:8443/"}) {
    auto ok = s->invoke("open_external", std::string(R"({"url": ")") + good + "\"}");
    EXPECT_EQ(ok, (bj::value{{"ok", true}, {"value", nullptr}})) << good << " " << text(ok);
  }
  EXPECT_EQ(urls_until_sentinel(), (std::vector<std::string>{"https://upper.example/Path?Q=1", "https://xn--bcher-kva.example/",
                                                             "https://127.0.0.1:8443/", "https://sentinel.example/"}));
}

TEST_F(WindowTest, EventsReachListenersUntilTheyUnlisten) {
  // A watcher that listens throughout shows when each event has been delivered: the shell hands
  // every listener of an event its call in one pass, so the listener under test has had its call
  // by then, or never gets one.
  auto v = s->execute_async(R"(
    const done = arguments[0];
    const got = [], seen = [];
    let wanted = 0, reached = null;
    const delivered = n => new Promise(r => { wanted = n; reached = r; if (seen.length >= n) r(); });
    const watch = name => window.__KORVEL__.event.listen(name, e => {
      seen.push([name, e.payload]);
      if (reached && seen.length >= wanted) reached();
    });
    const emit = (event, payload) => window.__KORVEL__.invoke('fixture_emit', {event, payload});
    (async () => {
      await watch('cli://event');
      await watch('cli://other');
      const unlisten = await window.__KORVEL__.event.listen('cli://event', e => got.push(e.payload));
      await emit('cli://event', {n: 1});
      await emit('cli://other', {n: 9});
      await delivered(2);
      await unlisten();
      await emit('cli://event', {n: 2});
      await delivered(3);
      done({got, seen});
    })().catch(e => done({error: String(e)}));
  )");
  const bj::value expected = {{"got", bj::array{bj::object{{"n", 1}}}},
                              {"seen", bj::array{bj::array{"cli://event", bj::object{{"n", 1}}},
                                                 bj::array{"cli://other", bj::object{{"n", 9}}},
                                                 bj::array{"cli://event", bj::object{{"n", 2}}}}}};
  EXPECT_EQ(v, expected) << text(v);
}

TEST_F(WindowTest, OnlyListenAndUnlistenAreGranted) {
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"plugin:event|emit", R"({"event": "cli://event", "payload": 1})"},
           {"plugin:window|close", "{}"},
           {"plugin:window|set_size", R"({"width": 1100, "height": 700})"},
           {"plugin:window|set_title", R"({"title": "x"})"},
           {"plugin:app|version", "{}"},
           {"plugin:opener|open_url", R"({"url": "https://opener.example/"})"},
           {"plugin:nothing|here", "{}"}}) {
    auto e = failure(cmd, args);
    ASSERT_TRUE(e.is_string()) << cmd;
    EXPECT_NE(std::string(e.as_string()).find("not allowed"), std::string::npos) << cmd << ": " << text(e);
  }
  // The page is still alive and the opener's own command opened nothing.
  auto urls = urls_until_sentinel();
  EXPECT_EQ(urls, std::vector<std::string>{"https://sentinel.example/"});
}

TEST_F(WindowTest, LinksAndTheGuard) {
  const std::string start = s->url();
  // Each click is taken once its own record is there, so that the opener gets the addresses in
  // click order: the page's record of the click, the guard's count of a navigation it refused, the
  // recorder's line of an address opened.
  struct Click {
    const char* id;
    bool refused;        // a navigation the guard refuses
    const char* opened;  // the address the system browser gets, if any
  } clicks[] = {
      {"ext-blank", false, "https://external.example/blank?q=1"},
      {"ext-self", true, "https://external.example/self"},
      {"nested-inner", false, "https://external.example/nested"},
      {"ext-http", true, nullptr},
      {"mail", true, nullptr},
      {"prevented", false, nullptr},
      {"same-blank", false, nullptr},
  };
  std::size_t opened = 0;
  for (std::size_t k = 0; k < std::size(clicks); ++k) {
    const Click& c = clicks[k];
    const auto refused_before = refused_navigations();
    EXPECT_TRUE(s->click(std::string("#") + c.id)) << c.id;
    EXPECT_TRUE(s->wait_until("return window.__clicks.length === " + std::to_string(k + 1) + ";", 15))
        << c.id << ": the page never saw the click";
    if (c.refused) EXPECT_TRUE(refused_navigations_exceed(refused_before)) << c.id << ": the guard was not asked";
    if (c.opened) {
      auto urls = recorded_urls(recorder, ++opened);
      EXPECT_EQ(urls.size(), opened) << c.id;
      if (!urls.empty()) EXPECT_EQ(urls.back(), c.opened) << c.id;
    }
  }
  s->execute("window.__openResult = window.open('https://external.example/opened', '_blank');");
  EXPECT_EQ(s->execute("return window.__openResult === null;"), bj::value(true));
  auto urls = urls_until_sentinel();
  // Only the https links left for the system browser; http and mailto are refused and opened nowhere;
  // the prevented click and the same-origin link are left alone.
  std::vector<std::string> expected = {"https://external.example/blank?q=1", "https://external.example/self",
                                       "https://external.example/nested", "https://external.example/opened",
                                       "https://sentinel.example/"};
  EXPECT_EQ(urls, expected);
  EXPECT_EQ(s->url(), start);
  EXPECT_EQ(s->execute("return window.__fixtureReady === true;"), bj::value(true)) << "the page was not replaced";
}

TEST_F(WindowTest, NavigationsTheGuardAllowsAndRefuses) {
  // The shell's own scheme with another host is refused by the guard: the page stays.
  EXPECT_TRUE(navigation_refused("korvel://elsewhere/index.html"));
  EXPECT_EQ(s->execute("return window.__fixtureReady === true;"), bj::value(true));
  // A file address is refused by WebKit itself, before the guard is asked; a guarded navigation
  // started after it shows, once the guard has refused it, that the frame has gone past the file one.
  s->execute("location.href = 'file:///etc/hostname';");
  EXPECT_TRUE(navigation_refused("korvel://elsewhere/after-file.html"));
  EXPECT_EQ(s->execute("return window.__fixtureReady === true;"), bj::value(true));
  // data and blob frames load.
  auto frames = s->execute_async(R"(
    const done = arguments[0];
    const f1 = document.createElement('iframe');
    const f2 = document.createElement('iframe');
    let loaded = 0; const check = () => { if (++loaded === 2) done('both'); };
    f1.onload = check; f2.onload = check;
    f1.src = 'data:text/html,<p>data</p>';
    f2.src = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));
    document.body.append(f1, f2);
    setTimeout(() => done('loaded ' + loaded), 10000);
  )");
  EXPECT_EQ(frames, bj::value("both"));
  // about:blank replaces the page; loading the page again runs the link script once more.
  s->execute("location.href = 'about:blank';");
  EXPECT_TRUE(s->wait_until("return location.href === 'about:blank';", 10));
  s->execute("location.href = 'korvel://localhost/about';");
  EXPECT_TRUE(s->wait_until("return document.title === 'about page' && !!window.__korvelDesktopInit;", 10));
}

TEST_F(WindowTest, WindowSizeAndItsMinimum) {
  EXPECT_EQ(s->execute("return [window.innerWidth, window.innerHeight];"), (bj::value{1440, 900}));
  s->command("POST", "/window/rect", R"({"width": 640, "height": 480})");
  // The window shrinks as far as its minimum: the page is told of its new size.
  auto size = s->wait_for("return window.__sizes.length > 0 ? [window.innerWidth, window.innerHeight] : null;", 15);
  ASSERT_TRUE(size.is_array()) << "the page was never resized: " << text(size);
  EXPECT_GE(size.at(0).to_number<int>(), 1024) << text(size);
  EXPECT_GE(size.at(1).to_number<int>(), 680) << text(size);
  auto sizes = s->execute("return window.__sizes;");
  ASSERT_TRUE(sizes.is_array()) << text(sizes);
  for (const auto& seen : sizes.as_array())
    EXPECT_TRUE(seen.at(0).to_number<int>() >= 1024 && seen.at(1).to_number<int>() >= 680) << text(sizes);
}

TEST_F(WindowTest, QuittingWithNoSessionEnds) {
  auto pid = s->invoke("fixture_pid");
  ASSERT_EQ(pid.at("ok"), bj::value(true));
  const int p = static_cast<int>(pid.at("value").to_number<std::int64_t>());
  s->end();
  EXPECT_TRUE(korvel::testing::eventually([&] { return !process_running(p); })) << "the program outlived its window";
}

class DesktopTest : public WindowTest {
 protected:
  void SetUp() override {
    // No CLI anywhere: an empty PATH directory and an empty home.
    start(desktop(), {{"PATH", "/nonexistent-korvel-path"}});
  }
};

TEST_F(DesktopTest, CliStatusReachesTheDispatcher) {
  auto v = s->invoke("cli_status");
  ASSERT_EQ(v.at("ok"), bj::value(true)) << text(v);
  const auto& providers = v.at("value").at("providers").as_array();
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].at("provider"), bj::value("claude"));
  EXPECT_EQ(providers[0].at("state"), bj::value("NotInstalled"));
  EXPECT_EQ(providers[1].at("provider"), bj::value("codex"));
  // The front end shows it.
  EXPECT_TRUE(s->wait_until("return document.querySelector('tr[data-provider=claude] .state').textContent === 'not installed';", 30));
}

}  // namespace
