// Camera and microphone in a window of the shell: the shell's own top-level page gets them; every other
// permission, frames of another origin and a top-level page that the shell does not serve are refused.
// The view is not under automation (a WebDriver session answers capture requests itself, before the
// shell is asked), and the test switches on WebKit's fake camera and microphone in its own view.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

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

bool skipped() {
  const char* skip = std::getenv("KORVEL_SKIP_WINDOW_TESTS");
  return skip && *skip && std::string_view(skip) != "0";
}

// Spins the main loop until done() holds; false after a generous safety deadline.
template <class F>
bool spin_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

class MediaPermissions : public ::testing::Test {
 protected:
  static inline std::optional<shell::App> app_;
  static inline WebKitWebView* view_ = nullptr;
  static inline bool finished_ = false;

  static void SetUpTestSuite() {
    if (skipped() || !std::getenv("DISPLAY")) return;
    shell::Context ctx;
    ctx.assets = &shell::embedded_assets();
    shell::Builder b;
    auto app = b.build(std::move(ctx));
    if (!app) return;
    app_ = *app;
    shell::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "media";
    if (!app_->create_window(std::move(w))) return;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !view_; t = t->next)
      if (GTK_IS_BIN(t->data) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(t->data))))
        view_ = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(t->data)));
    g_list_free(tops);
    if (!view_) return;
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view_), TRUE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                       if (ev == WEBKIT_LOAD_FINISHED) finished_ = true;
                     }), nullptr);
  }

  void SetUp() override {
    if (skipped()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(app_ && view_) << "no window of the shell";
    load("korvel://localhost/index.html");  // a fresh page: no grant of an earlier test is remembered
  }

  void load(const char* uri) {
    finished_ = false;
    webkit_web_view_load_uri(view_, uri);
    ASSERT_TRUE(spin_until([] { return finished_; })) << uri << " never finished loading";
  }

  // Runs an async function body in the top frame's page world; its resolved value as text.
  static std::string call(const std::string& body, GVariant* args = nullptr) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, args, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v) {
            char* s = jsc_value_to_string(v);
            o->text = s ? s : "";
            g_free(s);
            g_object_unref(v);
          } else {
            o->text = std::string("script failed: ") + (err ? err->message : "?");
            if (err) g_error_free(err);
          }
          o->done = true;
        },
        &out);
    if (!spin_until([&] { return out.done; })) return "no answer";
    return out.text;
  }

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
