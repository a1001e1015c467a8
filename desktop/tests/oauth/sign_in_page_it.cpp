// The callback page in a real WebKitGTK view: its script clears the fragment, posts it, and shows the
// outcome, while the waiting command returns the token or the failure.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <future>

#include "common/json.hpp"
#include "oauth/commands.hpp"
#include "testing/processes.hpp"

using namespace korvel::oauth;
using namespace std::chrono_literals;

namespace {

// An offscreen GTK window holding one WebKit view. Destroying the window in the destructor also
// destroys the view it contains.
struct Page {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  Page() {
    window = gtk_offscreen_window_new();
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
  }
  ~Page() { gtk_widget_destroy(window); }

  // Runs the page's script expression and gives its value as text.
  std::string eval(const char* script) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v) {
            char* s = jsc_value_to_string(v);
            o->text = s;
            g_free(s);
            g_object_unref(v);
          } else {
            o->text = std::string("error: ") + (err ? err->message : "?");
            if (err) g_error_free(err);
          }
          o->done = true;
        },
        &out);
    while (!out.done) g_main_context_iteration(nullptr, TRUE);
    return out.text;
  }

  // Spins the main loop until the message leaves its first text (or 30 s pass).
  std::string final_message() {
    std::string m;
    korvel::testing::eventually([&] {
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
      if (webkit_web_view_is_loading(view)) return false;
      m = eval("document.getElementById('message') ? document.getElementById('message').textContent : ''");
      return !m.empty() && m != "Completing sign-in\u2026";
    });
    return m;
  }
};

// GTK is set up once for the suite. A test is skipped when KORVEL_SKIP_WINDOW_TESTS is "1" or when
// there is no default display.
class SignInPage : public ::testing::Test {
 protected:
  // The sanitizer run leaves WebKit out: GTK keeps allocations for the life of the process.
  static bool skipped() {
    const char* skip = std::getenv("KORVEL_SKIP_WINDOW_TESTS");
    return skip && std::string_view(skip) == "1";
  }
  static void SetUpTestSuite() {
    if (!skipped()) gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (skipped()) GTEST_SKIP() << "window tests are skipped in this run";
    if (!gdk_display_get_default()) GTEST_SKIP() << "no display";
  }
};

struct Listening {
  std::uint16_t port;
  std::string session;
};

// desktop_oauth_listen returns JSON text with the port and session. Both value() calls assume the
// listen and the parse succeeded.
Listening listen(OauthState& state, const char* oauth_state) {
  auto r = desktop_oauth_listen(state, oauth_state);
  auto v = korvel::json::read(r.value()).value();
  return {static_cast<std::uint16_t>(v.at("port").as_int64()), std::string(v.at("session").as_string())};
}

}  // namespace

TEST_F(SignInPage, PostsTheFragmentAndTheWaitReturnsTheToken) {
  OauthState state;
  auto l = listen(state, "st-42");
  // The wait runs on its own thread for up to 60 seconds while this thread drives the page's main
  // loop.
  auto wait = std::async(std::launch::async, [&] { return desktop_oauth_wait(state, l.session, 60); });
  Page page;
  std::string url = "http://localhost:" + std::to_string(l.port) + "/oauth/google?x=1#id_token=tok.en&state=st-42";
  webkit_web_view_load_uri(page.view, url.c_str());
  EXPECT_EQ(page.final_message(), "Signed in. You can close this tab and return to Korvel.");
  // The href has lost its fragment but kept the query, so the script cleared it without reloading.
  EXPECT_EQ(page.eval("location.href"), "http://localhost:" + std::to_string(l.port) + "/oauth/google?x=1");
  auto r = wait.get();
  ASSERT_TRUE(r) << r.error().text;
  // The wait returns JSON with the token and the state it was checked against.
  EXPECT_EQ(r.value(), R"({"id_token":"tok.en","state":"st-42"})");
}

TEST_F(SignInPage, AccessDeniedShowsNotCompleted) {
  OauthState state;
  auto l = listen(state, "st-7");
  auto wait = std::async(std::launch::async, [&] { return desktop_oauth_wait(state, l.session, 60); });
  Page page;
  std::string url = "http://127.0.0.1:" + std::to_string(l.port) + "/oauth/google#error=access_denied&state=st-7";
  webkit_web_view_load_uri(page.view, url.c_str());
  EXPECT_EQ(page.final_message(), "Google sign-in was not completed. You can close this tab.");
  auto r = wait.get();
  ASSERT_FALSE(r);
  // The wait fails with the error string the page posted.
  EXPECT_EQ(r.error().text, "access_denied");
}

TEST_F(SignInPage, EmptyFragmentHasNothingToDo) {
  OauthState state;
  auto l = listen(state, "s");
  Page page;
  // Without a fragment the page posts nothing, so no wait is started.
  std::string url = "http://localhost:" + std::to_string(l.port) + "/oauth/google";
  webkit_web_view_load_uri(page.view, url.c_str());
  EXPECT_EQ(page.final_message(), "Nothing to do. You can close this tab.");
  // Cancelling ends the flow that listen opened, since nothing else would.
  desktop_oauth_cancel(state, l.session);
}
