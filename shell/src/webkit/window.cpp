// The windows: a toplevel with one web view, the page's scripts, its command channel, the view's
// navigation and permission policy, and the signals that ask the run to end.
#include <string>

#include "shell/embed_text.hpp"
#include "shell/web_url.hpp"
#include "webkit/application.hpp"
#include "webkit/backend_parts.hpp"

KORVEL_EMBED_TEXT(korvel_bridge_js, KORVEL_BRIDGE_JS_PATH)

namespace korvel::webkit {

namespace {

using Window = Backend::Window;

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }  // no new windows

// Camera and microphone (the front end's document scanner and voice input) for the shell's own page
// when it is the view's top-level page; every other request is refused. WebKit does not say which
// frame or origin asked: a frame of another origin is stopped before it gets here by the camera and
// microphone features' default allowlist ('self'), unless the page delegates them to it with an iframe
// allow attribute; a frame of the page's own origin can use the page anyway. Under a WebDriver
// session WebKit answers capture requests itself and never asks.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool capture = webkit_user_media_permission_is_for_audio_device(media) ||
                         webkit_user_media_permission_is_for_video_device(media);
    allow = capture && !webkit_user_media_permission_is_for_display_device(media) &&
            is_local_page(webkit_web_view_get_uri(view));
  }
  if (allow) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto u = shell::parse_web_url(uri ? uri : "");
  bool allow = false;
  if (u) {
    shell::App app = w->backend->app();
    allow = w->guard ? w->guard(app, *u) : true;
  }
  if (allow) webkit_policy_decision_use(d);
  else webkit_policy_decision_ignore(d);
  return TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) { static_cast<Window*>(data)->backend->request_exit(0); }

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->backend->request_exit(0);
  return TRUE;  // the window is destroyed with the rest at the end of the run
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  if (ev == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(data)->listeners.clear();  // a new page, new handlers
}

}  // namespace

boost::system::result<void, shell::Error> Backend::create_window(shell::WindowConfig c) {
  for (const auto& w : windows_)
    if (w->label == c.label) return shell::Error::window_exists(c.label);
  auto w = std::make_unique<Window>();
  w->backend = this;
  w->label = c.label;
  w->guard = std::move(c.navigation_guard);
  w->ucm = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  open_command_channel(*w);
  const std::string bridge(korvel_bridge_js, korvel_bridge_js_end);
  const std::string* const scripts[] = {&bridge, &c.init_script};
  for (const std::string* src : scripts) {
    if (src->empty()) continue;
    g_autoptr(WebKitUserScript) s = webkit_user_script_new(src->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm.get(), s);
  }

  // The view's floating reference becomes the Window's; the toplevel takes one of its own below.
  w->view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(), "user-content-manager",
                   w->ucm.get(), "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr))));
  WebKitWebView* view = w->view.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), w.get());
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);  // the page's camera capture

  w->window = GObjectPtr<GtkWindow>::share(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = w->window.get();
  gtk_window_set_title(window, c.title.c_str());
  gtk_window_set_default_size(window, c.width, c.height);
  if (c.min_width > 0 || c.min_height > 0) {
    // The view's size request holds the minimum even where no window manager reads the hints.
    gtk_widget_set_size_request(GTK_WIDGET(view), c.min_width, c.min_height);
    GdkGeometry hints{};
    hints.min_width = c.min_width;
    hints.min_height = c.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), w.get());
  if (application_) application_->add_window(window);
  gtk_widget_show_all(GTK_WIDGET(window));
  webkit_web_view_load_uri(view, asset_page_uri(c.url).c_str());
  windows_.push_back(std::move(w));
  return {};
}

// Raised and given the input focus. GDK_CURRENT_TIME stands for the launch time that GTK took from
// the activation's startup id, when the launcher gave one.
void Backend::present_main_window() const {
  if (!windows_.empty()) gtk_window_present_with_time(windows_.front()->window.get(), GDK_CURRENT_TIME);
}

Backend::Window* Backend::take_automation_window() {
  if (automation_view_given_ || windows_.empty()) return nullptr;
  automation_view_given_ = true;
  return windows_.front().get();
}

}  // namespace korvel::webkit
