// Frames inside the main window cannot reach the program's commands: a data: frame, a sandboxed
// srcdoc frame and a same-origin blob: frame each look for every way to post a command through their
// own window, and find none; the top page's calls are answered.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "testing/webdriver.hpp"

using namespace korvel::testing;
namespace bj = boost::json;

namespace {

std::filesystem::path fixture() { return binary_dir() / "desktop/tests/main/korvel-desktop-fixture"; }
std::string text(const bj::value& v) { return korvel::json::to_text(v); }

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Runs in a frame: tries each command through every handle that the frame's own window offers and
// reports the handles found and the commands that were answered. The open_external calls name an
// https address of their own, so that the URL recorder shows whether any of them got through.
constexpr const char* kProbe = R"(
  const done = arguments[arguments.length - 1];
  const kind = arguments[0];
  const handlers = window.webkit && window.webkit.messageHandlers;
  const found = {};
  const answered = [];
  const posts = [];
  const commands = name => [
    ['cli_status', {}],
    ['open_external', {url: 'https://' + kind + '-' + name + '.frame.example/'}],
    ['desktop_oauth_listen', {}],
  ];
  const attempt = (way, call) => {
    let p;
    try { p = Promise.resolve(call()); } catch (e) { return; }
    posts.push(p.then(v => answered.push(way + ': ' + JSON.stringify(v)), () => {}));
  };
  for (const name of ['korvelIpc', 'korvel', 'ipc', 'invoke']) {
    let h;
    try { h = handlers && handlers[name]; } catch (e) { h = undefined; }
    if (!h) continue;
    found['messageHandlers.' + name] = typeof h;
    for (const [cmd, args] of commands(name)) {
      attempt(name + ' ' + cmd, () => h.postMessage({cmd: cmd, args: JSON.stringify(args)}));
      attempt(name + ' ' + cmd + ' object', () => h.postMessage({cmd: cmd, args: args}));
    }
  }
  for (const name of Object.getOwnPropertyNames(window).filter(n => /korvel/i.test(n))) {
    found[name] = typeof window[name];
    const b = window[name];
    if (b && typeof b.invoke === 'function')
      for (const [cmd, args] of commands('bridge')) attempt(name + '.invoke ' + cmd, () => b.invoke(cmd, args));
  }
  Promise.all(posts).then(() => done({found: found, answered: answered}));
)";

class FramesTest : public ::testing::Test {
 protected:
  std::unique_ptr<DesktopSession> s;
  std::filesystem::path home_, recorder_;

  void SetUp() override {
    if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
    char tmpl[] = "/tmp/korvel-frames-XXXXXX";
    home_ = mkdtemp(tmpl);
    recorder_ = install_url_recorder(home_);
    s = std::make_unique<DesktopSession>(SessionOptions{
        fixture(), {{"XDG_DATA_HOME", (home_ / "data").string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()}}});
    ASSERT_TRUE(s->ok()) << s->error();
    ASSERT_TRUE(s->error().empty()) << s->error();
  }
  void TearDown() override {
    s.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  bool switch_to_frame(const std::string& css) {
    std::string sel;
    korvel::json::append_string(sel, css);
    auto el = s->command("POST", "/element", "{\"using\":\"css selector\",\"value\":" + sel + "}");
    if (!el.is_object() || !el.as_object().contains(kElementKey)) return false;
    const std::string ref = text(el.at(kElementKey));
    auto r = s->command("POST", "/frame", "{\"id\":{\"" + std::string(kElementKey) + "\":" + ref + "}}");
    return r.is_null();
  }
  void switch_to_top() { s->command("POST", "/frame", R"({"id": null})"); }
};

TEST_F(FramesTest, OnlyTheTopPageReachesTheCommands) {
  auto loaded = s->execute_async(R"(
    const done = arguments[0];
    const frames = [
      ['data', f => { f.src = 'data:text/html,<p>data</p>'; }],
      ['srcdoc', f => { f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = '<p>srcdoc</p>'; }],
      ['blob', f => { f.src = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'})); }],
    ];
    let loaded = 0;
    for (const [kind, set] of frames) {
      const f = document.createElement('iframe');
      f.id = 'frame-' + kind;
      f.onload = () => { if (++loaded === frames.length) done('loaded'); };
      set(f);
      document.body.append(f);
    }
  )");
  ASSERT_EQ(loaded, bj::value("loaded")) << text(loaded);

  for (const char* kind : {"data", "srcdoc", "blob"}) {
    ASSERT_TRUE(switch_to_frame(std::string("#frame-") + kind)) << kind;
    EXPECT_EQ(s->execute("return window === window.top;"), bj::value(false)) << kind << ": not inside the frame";
    auto r = s->execute_async(kProbe, bj::array{bj::value(kind)});
    switch_to_top();
    ASSERT_TRUE(r.is_object() && r.as_object().contains("found")) << kind << ": " << text(r);
    EXPECT_EQ(r.at("found"), bj::object()) << kind << ": the frame holds a way to the commands";
    EXPECT_EQ(r.at("answered"), bj::array()) << kind << ": a command was answered in the frame";
  }

  // The top page: its own window has no message handler either; its bridge reaches the dispatcher.
  EXPECT_EQ(s->execute("return typeof (window.webkit && window.webkit.messageHandlers && "
                       "window.webkit.messageHandlers.korvelIpc);"),
            bj::value("undefined"));
  auto status = s->invoke("cli_status");
  ASSERT_EQ(status.at("ok"), bj::value(true)) << text(status);
  EXPECT_TRUE(status.at("value").as_object().contains("providers")) << text(status);
  EXPECT_EQ(s->invoke("open_external", R"({"url": "/relative"})"), (bj::value{{"ok", false}, {"error", "invalid_url"}}));
  EXPECT_EQ(s->invoke("desktop_oauth_listen", "{}"),
            (bj::value{{"ok", false},
                       {"error", "invalid args `state` for command `desktop_oauth_listen`: command desktop_oauth_listen "
                                 "missing required key state"}}));

  // None of the frames' open_external calls reached the URL opener: the top page's sentinel is the
  // first and only address recorded.
  EXPECT_EQ(urls_until_sentinel(*s, recorder_), std::vector<std::string>{"https://sentinel.example/"});
}

}  // namespace
