#include "webkit/backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "common/json.hpp"
#include "shell/asset_responder.hpp"
#include "shell/embed_text.hpp"
#include "shell/web_url.hpp"
#include "webkit/application.hpp"
#include "webkit/gobject_ptr.hpp"
#include "webkit/main_queue.hpp"

KORVEL_EMBED_TEXT(korvel_bridge_js, KORVEL_BRIDGE_JS_PATH)
KORVEL_EMBED_TEXT(korvel_relay_js, KORVEL_RELAY_JS_PATH)

namespace korvel::webkit {

// The names of the shell that the backend uses.
using shell::AccessAuthority;
using shell::App;
using shell::Args;
using shell::asset_host;
using shell::asset_scheme;
using shell::Builder;
using shell::Call;
using shell::Context;
using shell::Error;
using shell::EventQueue;
using shell::is_asset_url;
using shell::Outcome;
using shell::parse_web_url;
using shell::Reply;
using shell::respond_asset;
using shell::RunCallback;
using shell::RunEvent;
using shell::WindowConfig;

// The toplevel widget is destroyed with the Window; the view belongs to it. The user content manager
// holds the window's scripts and its command channel; the view keeps a reference of its own.
struct Backend::Window {
  Backend* backend = nullptr;
  std::string label;
  GObjectPtr<WebKitUserContentManager> ucm;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<bool(App&, const boost::urls::url_view&)> guard;
  std::map<std::string, std::set<std::uint64_t>> listeners;  // event name -> the page's handler ids

  ~Window() {
    if (window) gtk_widget_destroy(window);
  }
};

namespace {

constexpr const char* kChannel = "korvelIpc";
// The script world that holds the command channel's message handler and the relay to it. Page
// scripts run in the default world and never see this one's objects; the relay runs in the top frame only.
constexpr const char* kChannelWorld = "korvel-ipc";

bool is_local_page(const char* uri) {
  if (!uri) return false;
  auto u = parse_web_url(uri);
  return u && is_asset_url(*u);
}

void return_text(WebKitScriptMessageReply* reply, JSCContext* js, const char* text) {
  auto v = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(js, text));
  webkit_script_message_reply_return_value(reply, v.get());
}

// Holds the page's pending promise until the one answer; an unanswered call is rejected when dropped.
// It may be dropped on any thread: the reply is let go on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> js;
  bool answered = false;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(GObjectPtr<JSCContext>::share(c)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void answer(const Outcome& o) {
    if (answered) return;
    answered = true;
    std::string text = o.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    text += o.json;
    text += "}";
    return_text(reply, js.get(), text.c_str());
  }
  ~PendingReply() {
    post_to_main([r = reply, c = std::move(js), done = answered] {
      if (!done) return_text(r, c.get(), "{\"ok\":false,\"error\":\"the command was dropped without a reply\"}");
      webkit_script_message_reply_unref(r);
    });
  }
};

std::string js_string_property(JSCValue* obj, const char* name, bool& present) {
  present = false;
  if (!jsc_value_is_object(obj) || !jsc_value_object_has_property(obj, name)) return {};
  auto v = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(obj, name));
  std::string out;
  if (jsc_value_is_string(v.get())) {
    char* s = jsc_value_to_string(v.get());
    out = s ? s : "";
    g_free(s);
    present = true;
  } else if (!jsc_value_is_undefined(v.get())) {
    present = true;
  }
  return out;
}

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

bool valid_event_name(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// With no session bus named in the environment, every D-Bus user (the toolkit's accessibility bridge,
// the web view, WebKit's accessibility lookup, each web process) runs dbus-launch again to find the
// bus autolaunched for this display, a process start each time on the way to the first page. Find it
// once and name it for all of them, child processes included: they reach the same bus as before.
// setenv is safe here only because no other thread runs yet. Returns whether the environment named a
// bus itself (the address, or the user bus).
bool name_session_bus() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR")) {
    gchar* user_bus = g_build_filename(runtime_dir, "bus", nullptr);
    const bool present = g_file_test(user_bus, G_FILE_TEST_EXISTS);
    g_free(user_bus);
    if (present) return true;  // GLib and libdbus find the user bus without a process start
  }
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address && *address) g_setenv("DBUS_SESSION_BUS_ADDRESS", address, TRUE);
  g_free(address);
  return false;
}

Outcome done() { return Outcome::success("null"); }

}  // namespace

struct Backend::Hooks {
  // ---- the toolkit's signals ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto holder = std::make_shared<PendingReply>(reply, jsc_value_get_context(msg));
    Call call;
    call.window = w->label;
    call.reply = Reply([holder](Outcome o) { post_to_main([holder, o = std::move(o)] { holder->answer(o); }); });
    bool has_cmd = false, has_args = false, has_bytes = false;
    call.command = js_string_property(msg, "cmd", has_cmd);
    const std::string args = js_string_property(msg, "args", has_args);
    js_string_property(msg, "bytes", has_bytes);
    call.bytes_payload = has_bytes;
    if (has_args) {
      auto v = json::read(args);
      if (v && v->is_object()) call.args = std::move(v->get_object());
    }
    // Both the view's address and that of the document the relay runs in: during a navigation a call
    // of the page that is being left must not count as one of the page that comes next.
    bool has_page = false;
    const std::string page = js_string_property(msg, "page", has_page);
    const bool local = is_local_page(webkit_web_view_get_uri(w->view)) && is_local_page(page.c_str());
    w->backend->dispatch(*w, std::move(call), local);
    return TRUE;
  }

  static void on_asset_request(WebKitURISchemeRequest* req, gpointer data) {
    const auto* b = static_cast<Backend*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    auto answer = respond_asset(b->ctx_, uri ? uri : "");
    if (!answer) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, std::string(to_string(answer.error())).c_str());
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers)
      soup_message_headers_append(headers, std::string(name).c_str(), value.c_str());
    auto* owned = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    auto resp = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    g_bytes_unref(bytes);
    webkit_uri_scheme_response_set_content_type(resp.get(), std::string(answer->mime).c_str());
    webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
    webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp.get());
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* w = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto u = parse_web_url(uri ? uri : "");
    bool allow = false;
    if (u) {
      App app = w->backend->app();
      allow = w->guard ? w->guard(app, *u) : true;
    }
    if (allow) webkit_policy_decision_use(d);
    else webkit_policy_decision_ignore(d);
    return TRUE;
  }

  static void on_view_close(WebKitWebView*, gpointer data) { static_cast<Window*>(data)->backend->request_exit(0); }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->backend->request_exit(0);
    return TRUE;  // the window is destroyed with the rest at the end of the run
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    if (ev == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(data)->listeners.clear();  // a new page, new handlers
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* b = static_cast<Backend*>(data);
    if (b->automation_view_given_ || b->windows_.empty()) return nullptr;
    b->automation_view_given_ = true;
    return b->windows_.front()->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* b = static_cast<Backend*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, b->ctx_.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), b);
  }

  // ---- the built-in commands ----

  using Command = Outcome (*)(Backend& b, Window& w, const Call& call);

  static Outcome listen(Backend&, Window& w, const Call& call) {
    Args args(call);
    auto ev = args.string("event");
    if (!ev) return Outcome::failure_text(ev.error().text);
    auto id = args.optional_u64("handler");
    if (!id) return Outcome::failure_text(id.error().text);
    if (!valid_event_name(*ev) || !*id) return Outcome::failure_text("invalid event name or handler");
    w.listeners[*ev].insert(**id);
    return Outcome::success(std::to_string(**id));
  }

  static Outcome unlisten(Backend&, Window& w, const Call& call) {
    Args args(call);
    auto ev = args.string("event");
    if (!ev) return Outcome::failure_text(ev.error().text);
    auto id = args.optional_u64("eventId");
    if (!id) return Outcome::failure_text(id.error().text);
    if (auto it = w.listeners.find(*ev); it != w.listeners.end() && *id) it->second.erase(**id);
    return done();
  }

  static Outcome emit(Backend& b, Window&, const Call& call) {
    auto ev = Args(call).string("event");
    if (!ev) return Outcome::failure_text(ev.error().text);
    auto it = call.args.find("payload");
    b.emit_now(*ev, it == call.args.end() ? "null" : json::to_text(it->value()));
    return done();
  }

  static Outcome close(Backend& b, Window&, const Call&) {
    b.request_exit(0);
    return done();
  }

  static Outcome set_size(Backend&, Window& w, const Call& call) {
    Args args(call);
    auto wd = args.optional_u64("width"), ht = args.optional_u64("height");
    if (!wd) return Outcome::failure_text(wd.error().text);
    if (!ht) return Outcome::failure_text(ht.error().text);
    if (*wd && *ht) gtk_window_resize(GTK_WINDOW(w.window), static_cast<int>(**wd), static_cast<int>(**ht));
    return done();
  }

  static Outcome set_title(Backend&, Window& w, const Call& call) {
    auto t = Args(call).string("title");
    if (!t) return Outcome::failure_text(t.error().text);
    gtk_window_set_title(GTK_WINDOW(w.window), t->c_str());
    return done();
  }

  static Outcome text_value(std::string_view text) {
    std::string s;
    json::append_string(s, text);
    return Outcome::success(std::move(s));
  }
  static Outcome version(Backend& b, Window&, const Call&) { return text_value(b.ctx_.version); }
  static Outcome name(Backend& b, Window&, const Call&) { return text_value(b.ctx_.product_name); }

  static Outcome open_url(Backend& b, Window&, const Call& call) {
    auto u = Args(call).string("url");
    if (!u) return Outcome::failure_text(u.error().text);
    auto r = b.open_url(*u);
    if (!r) return Outcome::failure_text(r.error().text);
    return done();
  }

  // Every command key the shell implements; the access authority decides which a page may call.
  static constexpr std::pair<std::string_view, Command> commands[] = {
      {"plugin:event|listen", listen},       {"plugin:event|unlisten", unlisten},
      {"plugin:event|emit", emit},           {"plugin:window|close", close},
      {"plugin:window|set_size", set_size},  {"plugin:window|set_title", set_title},
      {"plugin:app|version", version},       {"plugin:app|name", name},
      {"plugin:opener|open_url", open_url},
  };

  static Outcome run_builtin(Backend& b, Window& w, const Call& call) {
    for (const auto& [key, run] : commands)
      if (key == call.command) return run(b, w, call);
    return Outcome::failure_text("command " + call.command + " not found");
  }
};

Backend::Backend() = default;
Backend::~Backend() = default;

boost::system::result<std::shared_ptr<Backend>, Error> Backend::create(Builder& builder, Context ctx) {
  // Names the windows' class for the desktop entry; set before GTK reads it.
  if (!g_get_prgname() && !ctx.package.package_name.empty()) g_set_prgname(ctx.package.package_name.c_str());
  const bool bus_given = name_session_bus();
  if (!gtk_init_check(nullptr, nullptr)) return Error::no_display();
  auto b = std::make_shared<Backend>();
  b->session_bus_given_ = bus_given;
  b->ctx_ = std::move(ctx);
  b->states_ = builder.states_;
  b->handler_ = std::move(builder.handler_);
  b->setup_ = std::move(builder.setup_);
  b->url_opener_ = builder.url_opener_;
  b->automation_ = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  // Events wait in batches; each batch is one flush on the main thread, in the main queue's order.
  std::weak_ptr<Backend> weak = b;
  b->events_ = std::make_unique<EventQueue>(
      [weak] {
        return post_to_main([weak] {
          if (auto backend = weak.lock()) backend->flush_events();
        });
      },
      [] { return last_posted_to_main(); });

  WebKitWebContext* web = webkit_web_context_get_default();
  const std::string scheme(asset_scheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), Hooks::on_asset_request, b.get(), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  if (b->automation_) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(Hooks::on_automation_started), b.get());
  }
  if (b->ctx_.window_icon.size() == 32 * 32 * 4) {
    auto* px = static_cast<guchar*>(g_memdup2(b->ctx_.window_icon.data(), b->ctx_.window_icon.size()));
    auto icon = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        px, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 128, [](guchar* p, gpointer) { g_free(p); }, nullptr));
    gtk_window_set_default_icon(icon.get());
  }
  return b;
}

void Backend::dispatch(Window& w, Call call, bool local) {
  switch (ctx_.authority.decide(call.command, local, w.label)) {
    case AccessAuthority::Decision::program_command: {
      App a = app();
      if (!handler_ || !handler_(a, call)) call.reply.send(Outcome::failure_text("command " + call.command + " not found"));
      return;
    }
    case AccessAuthority::Decision::allowed:
      call.reply.send(Hooks::run_builtin(*this, w, call));
      return;
    case AccessAuthority::Decision::refused:
      call.reply.send(Outcome::failure_text(call.command + " not allowed: no capability grants it to window `" + w.label +
                                            "`" + (local ? "" : " on this page")));
      return;
  }
}

// One evaluation per window that hands the page's deliver function every event that the window
// listens to, in order, with the window's listener ids as they are now. The script is one call with
// one JSON argument, a form the script engine parses as data instead of compiling it.
void Backend::deliver(std::span<const EventQueue::Event> events) const {
  std::size_t bytes = 0;
  for (const auto& e : events) bytes += e.name.size() + e.payload.size() + 32;
  for (const auto& w : windows_) {
    std::string script;
    for (const auto& e : events) {
      auto it = w->listeners.find(e.name);
      if (it == w->listeners.end() || it->second.empty()) continue;
      if (script.empty()) {
        script.reserve(bytes + 64);
        script = "window.__KORVEL_DELIVER__([";
      } else {
        script += ",";
      }
      script += "[[";
      bool first = true;
      for (auto id : it->second) {
        if (!first) script += ",";
        first = false;
        script += std::to_string(id);
      }
      script += "],";
      json::append_string(script, e.name);
      script += ",";
      script += e.payload;
      script += "]";
    }
    if (script.empty()) continue;
    script += "])";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void Backend::emit_now(const std::string& event, const std::string& payload) const {
  const EventQueue::Event e{event, payload};
  deliver(std::span(&e, 1));
}

void Backend::flush_events() {
  const std::vector<EventQueue::Event> batch = events_->take();
  deliver(batch);
}

void Backend::emit(std::string_view event, std::string payload_json) {
  events_->push(std::string(event), std::move(payload_json));
}

boost::system::result<std::filesystem::path, Error> Backend::data_dir() const {
  if (ctx_.identifier.empty()) return Error::no_identifier();
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return Error::no_data_dir();
  return std::filesystem::path(base) / ctx_.identifier;
}

// The identifier is claimed only on a bus that the environment names: the bus that D-Bus starts for
// an X display when the session has none is shared by everything on that display (under Xvfb, by
// every window test of a run), so there the data-folder lock alone keeps instances apart.
shell::Claim Backend::claim_identifier() {
  if (!session_bus_given_ || application_) return shell::Claim::none;
  application_ = std::make_unique<Application>();
  std::weak_ptr<Backend> weak = weak_from_this();
  // The activation may come before setup has opened the window: setup waits in the main queue already.
  return application_->claim(ctx_.identifier, !automation_, [weak] {
    post_to_main([weak] {
      if (auto b = weak.lock()) b->present_main_window();
    });
  });
}

// Raised and given the input focus. GDK_CURRENT_TIME stands for the launch time that GTK took from
// the activation's startup id, when the launcher gave one.
void Backend::present_main_window() const {
  if (!windows_.empty()) gtk_window_present_with_time(GTK_WINDOW(windows_.front()->window), GDK_CURRENT_TIME);
}

boost::system::result<void, Error> Backend::create_window(WindowConfig c) {
  for (const auto& w : windows_)
    if (w->label == c.label) return Error::window_exists(c.label);
  auto w = std::make_unique<Window>();
  w->backend = this;
  w->label = c.label;
  w->guard = std::move(c.navigation_guard);
  w->ucm = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string relay(korvel_relay_js, korvel_relay_js_end);
  const std::string bridge(korvel_bridge_js, korvel_bridge_js_end);
  const std::pair<const std::string*, const char*> scripts[] = {
      {&relay, kChannelWorld}, {&bridge, nullptr}, {&c.init_script, nullptr}};
  for (const auto& [src, world] : scripts) {
    if (src->empty()) continue;
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* s = world ? webkit_user_script_new_for_world(src->c_str(), frames, when, world, nullptr, nullptr)
                                : webkit_user_script_new(src->c_str(), frames, when, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm.get(), s);
    webkit_user_script_unref(s);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm.get(), kChannel, kChannelWorld);
  g_signal_connect(w->ucm.get(), "script-message-with-reply-received::korvelIpc", G_CALLBACK(Hooks::on_script_message),
                   w.get());

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                         "user-content-manager", w->ucm.get(), "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(Hooks::on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(Hooks::on_view_close), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(Hooks::on_load_changed), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w.get());
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(w->view), TRUE);  // the page's camera capture

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), c.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), c.width, c.height);
  if (c.min_width > 0 || c.min_height > 0) {
    // The view's size request holds the minimum even where no window manager reads the hints.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), c.min_width, c.min_height);
    GdkGeometry hints{};
    hints.min_width = c.min_width;
    hints.min_height = c.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(Hooks::on_delete_event), w.get());
  if (application_) application_->add_window(GTK_WINDOW(w->window));
  gtk_widget_show_all(w->window);
  std::string uri(asset_scheme);
  uri.append("://").append(asset_host).append("/").append(c.url);
  webkit_web_view_load_uri(w->view, uri.c_str());
  windows_.push_back(std::move(w));
  return {};
}

boost::system::result<void, Error> Backend::open_url(std::string_view url) const {
  if (!url_opener_) return Error::no_url_opener();
  GError* err = nullptr;
  const std::string u(url);
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    Error e = Error::open_failed(err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

bool Backend::application_runs_loop() const { return application_ && application_->runs_loop(); }

void Backend::quit_loop() const {
  if (application_runs_loop()) application_->quit();
  else gtk_main_quit();
}

void Backend::request_exit(int code) {
  std::weak_ptr<Backend> weak = weak_from_this();
  post_to_main([weak, code] {
    auto b = weak.lock();
    if (!b || b->quitting_) return;
    b->quitting_ = true;
    b->exit_code_ = code;
    App a = b->app();
    if (b->on_event_) b->on_event_(a, RunEvent::exit_requested);
    b->quit_loop();
  });
}

int Backend::run(RunCallback cb) {
  on_event_ = std::move(cb);
  std::weak_ptr<Backend> weak = weak_from_this();
  post_to_main([weak] {
    auto b = weak.lock();
    if (!b) return;
    App a = b->app();
    if (b->setup_) {
      auto r = b->setup_(a);
      if (!r) {
        std::fprintf(stderr, "fatal: %s\n", r.error().text.c_str());
        b->quitting_ = true;
        b->exit_code_ = 101;
        b->quit_loop();
        return;
      }
    }
    if (b->on_event_) b->on_event_(a, RunEvent::ready);
  });
  if (application_runs_loop()) application_->run();
  else gtk_main();
  App a = app();
  if (on_event_) on_event_(a, RunEvent::exit);
  windows_.clear();  // each Window destroys its widgets
  return exit_code_;
}

}  // namespace korvel::webkit

// ---- the shell's App and Builder, forwarding to this backend ----

namespace korvel::shell {

StateRegistry& App::states() const { return b_->states(); }
const Context& App::context() const { return b_->context(); }
void App::emit(std::string_view event, std::string payload_json) const { b_->emit(event, std::move(payload_json)); }
void App::post_main(std::function<void()> fn) const { webkit::post_to_main(std::move(fn)); }
boost::system::result<void, Error> App::open_url(std::string_view url) const { return b_->open_url(url); }
boost::system::result<std::filesystem::path, Error> App::data_dir() const { return b_->data_dir(); }
boost::system::result<void, Error> App::create_window(WindowConfig config) const {
  return b_->create_window(std::move(config));
}
void App::exit(int code) const { b_->request_exit(code); }
Claim App::claim_identifier() const { return b_->claim_identifier(); }
int App::run(RunCallback on_event) { return b_->run(std::move(on_event)); }

boost::system::result<App, Error> Builder::build(Context context) {
  auto b = webkit::Backend::create(*this, std::move(context));
  if (!b) return b.error();
  return App(*b);
}

}  // namespace korvel::shell
