// The reference of the page event-rate benchmark: a bare WebKitGTK program with one window that
// evaluates one script per event, each handed from a sender thread to the main thread. The page counts
// what it receives and reports through a script message handler; the program prints the report line
// and exits. Arguments: <count> <rate per second, 0 unpaced> <payload filler bytes>.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bare_webkit_page.hpp"
#include "bare_webkit_sender.hpp"

namespace {

using namespace korvel::bench;

// Scripts waiting for the main thread, drained by one idle callback at a time.
struct Pending {
  std::mutex m;
  std::deque<std::string> scripts;  // guarded by m
  bool scheduled = false;           // guarded by m
};

struct Program {
  SenderOptions options;
  WebKitWebView* view = nullptr;
  Pending pending;
  std::thread sender;
  int exit_code = 1;
};

gboolean drain(gpointer data) {
  auto* p = static_cast<Program*>(data);
  for (;;) {
    std::string script;
    {
      std::lock_guard lock(p->pending.m);
      if (p->pending.scripts.empty()) {
        p->pending.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      script = std::move(p->pending.scripts.front());
      p->pending.scripts.pop_front();
    }
    webkit_web_view_evaluate_javascript(p->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void post_script(Program& p, std::string script) {
  std::lock_guard lock(p.pending.m);
  p.pending.scripts.push_back(std::move(script));
  if (!p.pending.scheduled) {
    p.pending.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, &p, nullptr);
  }
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* p = static_cast<Program*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string message = text ? text : "";
  g_free(text);
  if (message == "ready") {
    p->sender = std::thread([p] {
      send_events(p->options, [p](std::string payload) { post_script(*p, "__benchHandle(" + payload + ")"); });
    });
    return;
  }
  std::printf("%s\n", message.c_str());
  std::fflush(stdout);
  p->exit_code = 0;
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Program p;
  p.options = sender_options(argc, argv, 1);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_message), &p);
  p.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(p.view));
  gtk_widget_show_all(window);
  const std::string page = std::string("<!doctype html><meta charset=utf-8><title>bare</title><script>") +
                           kCountingScript +
                           "window.__benchReport = function (t) { window.webkit.messageHandlers.bench.postMessage(t); };"
                           "window.webkit.messageHandlers.bench.postMessage('ready');</script>";
  webkit_web_view_load_html(p.view, page.c_str(), "http://localhost/");
  g_timeout_add_seconds(120, [](gpointer) -> gboolean {
    std::printf("timeout\n");
    std::fflush(stdout);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  if (p.sender.joinable()) p.sender.join();
  gtk_widget_destroy(window);
  g_object_unref(ucm);
  return p.exit_code;
}
