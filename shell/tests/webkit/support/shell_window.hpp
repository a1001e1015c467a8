// A window of the shell in the test process, driven from the test's own main loop: the shell built,
// one window "main" on the embedded test site, and helpers to load a page and run script in it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace korvel::shell::testing {

inline bool window_tests_skipped() {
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

// The web view of the process's first top-level window that holds one; nullptr when none does.
inline WebKitWebView* shell_view() {
  WebKitWebView* view = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !view; t = t->next)
    if (GTK_IS_BIN(t->data) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(t->data))))
      view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(t->data)));
  g_list_free(tops);
  return view;
}

// Builds the shell over ctx (with the embedded test site) and opens the window; its web view, or
// nullptr when any step fails. app keeps the application for the rest of the process.
inline WebKitWebView* open_window(Context ctx, std::optional<App>& app, const char* title) {
  ctx.assets = &embedded_assets();
  Builder b;
  auto built = b.build(std::move(ctx));
  if (!built) return nullptr;
  app = *built;
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = title;
  if (!app->create_window(std::move(w))) return nullptr;
  return shell_view();
}

// Loads uri in the view; false when it never finishes loading.
inline bool load(WebKitWebView* view, const char* uri) {
  bool finished = false;
  const gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer f) {
                                       if (ev == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(f) = true;
                                     }), &finished);
  webkit_web_view_load_uri(view, uri);
  const bool ok = spin_until([&] { return finished; });
  g_signal_handler_disconnect(view, id);
  return ok;
}

// Runs an async function body in the top frame's page world; its resolved value as text.
inline std::string call(WebKitWebView* view, const std::string& body, GVariant* args = nullptr) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, args, nullptr, nullptr, nullptr,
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

}  // namespace korvel::shell::testing
