// Camera and microphone in a window of the shell: the shell's own top-level page gets them; every other
// permission, frames of another origin and a top-level page that the shell does not serve are refused.
// The view is not under automation (a WebDriver session answers capture requests itself, before the
// shell is asked), and the test switches on WebKit's fake camera and microphone in its own view.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/shell_window.hpp"

using namespace korvel;

namespace {

// Asks for one permission; the outcome is "granted: <track kinds>", "refused: <error>",
// "unavailable" (no such interface in this document) or the permission state.
constexpr const char* kAsks = R"(
  const media = constraints => {
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) return Promise.resolve('unavailable');
    return navigator.mediaDevices.getUserMedia(constraints).then(stream => {
      const kinds = stream.getTracks().map(t => t.kind + (t.readyState === 'live' ? '' : ' ' + t.readyState)).sort();
      stream.getTracks().forEach(t => t.stop());
      return 'granted: ' + kinds.join(',');
    });
  };
  const asks = {
    camera: () => media({video: true}),
    microphone: () => media({audio: true}),
    both: () => media({audio: true, video: true}),
    display: () => navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia
        ? navigator.mediaDevices.getDisplayMedia({video: true}).then(s => { s.getTracks().forEach(t => t.stop()); return 'granted'; })
        : Promise.resolve('unavailable'),
    geolocation: () => new Promise(resolve => navigator.geolocation.getCurrentPosition(
        () => resolve('granted'), e => resolve('refused: ' + e.code))),
    notifications: () => typeof Notification === 'undefined' ? Promise.resolve('unavailable')
        : Notification.requestPermission(),
  };
  const ask = what => Promise.resolve().then(asks[what]).catch(e => 'refused: ' + e.name);
)";

class MediaPermissions : public ::testing::Test {
 protected:
  static inline std::optional<shell::App> app_;
  static inline WebKitWebView* view_ = nullptr;

  static void SetUpTestSuite() {
    if (shell::testing::window_tests_skipped() || !std::getenv("DISPLAY")) return;
    view_ = shell::testing::open_window(shell::Context{}, app_, "media");
    if (view_) webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view_), TRUE);
  }

  void SetUp() override {
    if (shell::testing::window_tests_skipped()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(app_ && view_) << "no window of the shell";
    load("korvel://localhost/index.html");  // a fresh page: no grant of an earlier test is remembered
  }

  void load(const char* uri) { ASSERT_TRUE(shell::testing::load(view_, uri)) << uri << " never finished loading"; }

  static std::string call(const std::string& body, GVariant* args = nullptr) { return shell::testing::call(view_, body, args); }

  static std::string ask(const char* what) {
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "what", "s", what);
    return call(std::string(kAsks) + "return await ask(what);", g_variant_dict_end(&d));
  }
};

TEST_F(MediaPermissions, TheTopPageGetsCameraAndMicrophoneAndNothingElse) {
  struct Case {
    const char* what;
    const char* outcome;
  } cases[] = {
      {"camera", "granted: video"},
      {"microphone", "granted: audio"},
      {"both", "granted: audio,video"},
      {"display", "refused: NotAllowedError"},
      {"geolocation", "refused: 1"},
      {"notifications", "denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.what), c.outcome) << c.what;
}

TEST_F(MediaPermissions, FramesOfAnotherOriginAreRefused) {
  // Each frame asks for itself and posts its outcomes to the top page.
  GVariantDict d;
  g_variant_dict_init(&d, nullptr);
  g_variant_dict_insert(&d, "asks", "s", kAsks);
  const std::string outcomes = call(R"(
    const script = '<script>' + asks + ';Promise.all(["camera", "microphone", "both"].map(ask))' +
        '.then(r => parent.postMessage(r.join("; "), "*"));</' + 'script>';
    const frames = {
      data: f => { f.src = 'data:text/html,' + encodeURIComponent(script); },
      srcdoc: f => { f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = script; },
    };
    const got = {};
    for (const [kind, set] of Object.entries(frames)) {
      const f = document.createElement('iframe');
      set(f);
      got[kind] = new Promise(resolve => window.addEventListener('message', e => {
        if (e.source === f.contentWindow) resolve(e.data);
      }));
      document.body.append(f);
    }
    return JSON.stringify({data: await got.data, srcdoc: await got.srcdoc});
  )", g_variant_dict_end(&d));
  EXPECT_EQ(outcomes.find("granted"), std::string::npos) << outcomes;
  EXPECT_NE(outcomes.find("\"srcdoc\":"), std::string::npos) << outcomes;
  // The top page still gets them.
  EXPECT_EQ(ask("camera"), "granted: video");
}

TEST_F(MediaPermissions, ATopLevelPageOfAnotherSiteIsRefused) {
  // A page of another origin, from a loopback HTTP server on this thread's main loop: loopback
  // addresses count as secure, so the page may ask.
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
        static constexpr char body[] = "<!doctype html><title>another site</title>";
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, body, sizeof body - 1);
      },
      nullptr, nullptr);
  GError* err = nullptr;
  ASSERT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) << (err ? err->message : "");
  GSList* uris = soup_server_get_uris(server);
  ASSERT_TRUE(uris);
  char* url = g_uri_to_string(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  load(url);
  g_free(url);
  EXPECT_EQ(call("return document.title + ' ' + isSecureContext;"), "another site true");
  for (const char* what : {"camera", "microphone"}) EXPECT_EQ(ask(what), "refused: NotAllowedError") << what;
  g_object_unref(server);
}

}  // namespace
