// Events from the native side to the listeners of a page in a window of the shell: a burst from
// another thread reaches each listener once per event, in order, with its own payload; a listener
// that throws loses nothing; events keep their place among the other work queued for the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "shell/app.hpp"

using namespace korvel;

namespace {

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
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

// Listeners of the page: "burst" has one that records and throws now and then, registered first so
// that it runs first, and one that logs; "tick" has one that logs into the same log.
constexpr const char* kListen = R"(
  window.__log = [];
  window.__thrower = [];
  const log = e => window.__log.push(e.event + ' ' + JSON.stringify(e.payload));
  await window.__KORVEL__.event.listen('burst', e => {
    window.__thrower.push(e.payload.seq);
    if (e.payload.seq % 997 === 3) throw new Error('a failing listener');
  });
  await window.__KORVEL__.event.listen('burst', log);
  await window.__KORVEL__.event.listen('tick', log);
  return 'listening';
)";

class PageEvents : public ::testing::Test {
 protected:
  static inline std::optional<shell::App> app_;
  static inline WebKitWebView* view_ = nullptr;
  static inline bool finished_ = false;

  static void SetUpTestSuite() {
    if (skipped() || !std::getenv("DISPLAY")) return;
    shell::Context ctx;
    ctx.assets = &shell::embedded_assets();
    auto authority = shell::AccessAuthority::resolve(
        shell::builtin_manifests(), {shell::Capability{"events", true, {"main"}, {"core:event:default"}}});
    if (!authority) return;
    ctx.authority = std::move(*authority);
    shell::Builder b;
    auto app = b.build(std::move(ctx));
    if (!app) return;
    app_ = *app;
    shell::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "events";
    if (!app_->create_window(std::move(w))) return;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !view_; t = t->next)
      if (GTK_IS_BIN(t->data) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(t->data))))
        view_ = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(t->data)));
    g_list_free(tops);
    if (!view_) return;
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                       if (ev == WEBKIT_LOAD_FINISHED) finished_ = true;
                     }), nullptr);
  }

  void SetUp() override {
    if (skipped()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(app_ && view_) << "no window of the shell";
    finished_ = false;
    webkit_web_view_load_uri(view_, "korvel://localhost/index.html");  // a fresh page, no listeners
    ASSERT_TRUE(spin_until([] { return finished_; })) << "the page never finished loading";
    ASSERT_EQ(call(kListen), "listening");
  }

  // Runs an async function body in the page's world; its resolved value as text.
  static std::string call(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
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

  // The page's log once it holds `count` entries, as "<event> <payload>" lines.
  static std::vector<std::string> log_of(std::size_t count) {
    const std::string want = std::to_string(count);
    std::string have;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((have = call("return String(window.__log.length);")) != want) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the page logged " << have << " events of " << count;
        break;
      }
    }
    return strings(call("return JSON.stringify(window.__log);"));
  }

  static std::vector<std::string> strings(const std::string& json_array) {
    std::vector<std::string> out;
    auto v = json::read(json_array);
    if (!v || !v->is_array()) {
      ADD_FAILURE() << "not a JSON array: " << json_array.substr(0, 200);
      return out;
    }
    for (const auto& s : v->get_array()) out.push_back(s.is_string() ? std::string(s.get_string()) : json::to_text(s));
    return out;
  }
};

// A payload whose JSON.stringify in the page gives back the same text: quotes, backslashes, a line
// break, non-ASCII text and the line separator U+2028 that a script source must take as it is.
std::string payload_of(int seq) {
  return "{\"seq\":" + std::to_string(seq) + ",\"text\":\"say \\\"hi\\\" \\\\ then\\nnext \xC3\xA9 \xE2\x9C\x93 \xE2\x80\xA8 " +
         std::string(static_cast<std::size_t>(seq % 13), 'x') + "\"}";
}

TEST_F(PageEvents, ABurstFromAnotherThreadArrivesWholeAndInOrder) {
  constexpr int kEvents = 5000;
  std::vector<std::string> expected;
  std::vector<int> bursts;
  for (int i = 0; i < kEvents; ++i) {
    const char* name = i % 5 == 4 ? "tick" : "burst";
    expected.push_back(std::string(name) + " " + payload_of(i));
    if (i % 5 != 4) bursts.push_back(i);
  }
  std::thread sender([app = *app_] {
    for (int i = 0; i < kEvents; ++i) {
      app.emit(i % 5 == 4 ? "tick" : "burst", payload_of(i));
      if (i % 7 == 0) app.emit("unheard", "{\"seq\":-1}");  // no listener: reaches nobody
    }
  });
  const std::vector<std::string> log = log_of(expected.size());
  sender.join();
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i], expected[i]) << "entry " << i;

  // The throwing listener saw every one of its events, and the logging listener after it saw each
  // event that it threw on.
  std::vector<int> thrower;
  for (const auto& s : strings(call("return JSON.stringify(window.__thrower);"))) thrower.push_back(std::stoi(s));
  EXPECT_EQ(thrower, bursts);
}

TEST_F(PageEvents, EventsKeepTheirPlaceAmongOtherMainThreadWork) {
  // Queued from the main thread before it runs any of it: event, other work touching the page, event.
  app_->emit("tick", payload_of(1));
  app_->emit("burst", payload_of(2));
  app_->post_main([] {
    constexpr std::string_view mark = "window.__log.push('other work')";
    webkit_web_view_evaluate_javascript(view_, mark.data(), static_cast<gssize>(mark.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  app_->emit("tick", payload_of(3));
  const std::vector<std::string> expected = {"tick " + payload_of(1), "burst " + payload_of(2), "other work",
                                             "tick " + payload_of(3)};
  EXPECT_EQ(log_of(expected.size()), expected);
}

}  // namespace
