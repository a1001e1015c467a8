// The toolkit's start-up: the program's name, session bus and accessibility bus for GTK, GTK itself
// (without its accessibility bridge where the session bus does not answer), the default web
// context with the asset scheme and, under a WebDriver, automation, the windows' default icon; and the
// desktop's services that the toolkit gives: the data folder and the default handler of a URL.
#include <cstdlib>
#include <optional>
#include <string>

#include "webkit/application.hpp"
#include "webkit/backend_parts.hpp"

namespace korvel::webkit {

using shell::Error;

namespace {

// The user bus's address where it exists (GLib and libdbus find it without a process start), else empty.
std::string user_bus_address() {
  const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir) return {};
  g_autofree gchar* user_bus = g_build_filename(runtime_dir, "bus", nullptr);
  if (!g_file_test(user_bus, G_FILE_TEST_EXISTS)) return {};
  g_autofree gchar* escaped = g_dbus_address_escape_value(user_bus);
  return std::string("unix:path=") + escaped;
}

// With no session bus named in the environment, every D-Bus user (the toolkit's accessibility bridge,
// the web view, WebKit's accessibility lookup, each web process) runs dbus-launch again to find the
// bus autolaunched for this display, a process start each time on the way to the first page. Find it
// once and name it for all of them, child processes included: they reach the same bus as before.
// setenv is safe here only because no other thread runs yet. Returns whether the environment named a
// bus itself (the address, or the user bus).
bool name_session_bus() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") || !user_bus_address().empty()) return true;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address && *address) g_setenv("DBUS_SESSION_BUS_ADDRESS", address, TRUE);
  return false;
}

// Starts GTK. Where the session bus's daemon was found silent, the accessibility bridge, whose only way
// to the accessibility bus is that daemon, would wait on it in gtk_init with no bound; accessibility
// cannot work over a bus that does not answer, so this one start of GTK goes without the bridge.
// NO_AT_BRIDGE is then put back as it was: only GTK's start-up reads it, and child processes (a
// browser that open_url starts, say) get the environment as it was.
bool start_gtk(bool session_bus_silent) {
  std::optional<std::string> before;
  if (session_bus_silent) {
    if (const char* v = g_getenv("NO_AT_BRIDGE")) before = v;
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
  }
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (session_bus_silent) {
    if (before) g_setenv("NO_AT_BRIDGE", before->c_str(), TRUE);
    else g_unsetenv("NO_AT_BRIDGE");
  }
  return opened;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  Backend::Window* w = static_cast<Backend*>(data)->take_automation_window();
  return w ? w->view.get() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto* b = static_cast<Backend*>(data);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, b->context().product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

boost::system::result<std::shared_ptr<Backend>, Error> Backend::create(shell::Builder& builder, shell::Context ctx) {
  // Names the windows' class for the desktop entry; set before GTK reads it.
  if (!g_get_prgname() && !ctx.package.package_name.empty()) g_set_prgname(ctx.package.package_name.c_str());
  const bool bus_given = name_session_bus();
  const char* named = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const SessionBusAnswer answer = name_accessibility_bus(named ? named : user_bus_address(), Application::deadline);
  if (!start_gtk(answer == SessionBusAnswer::silent)) return Error::no_display();
  auto b = std::make_shared<Backend>();
  b->session_bus_given_ = bus_given;
  b->session_bus_silent_ = answer == SessionBusAnswer::silent;
  b->ctx_ = std::move(ctx);
  b->states_ = builder.states_;
  b->handler_ = std::move(builder.handler_);
  b->setup_ = std::move(builder.setup_);
  b->url_opener_ = builder.url_opener_;
  b->automation_ = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  b->start_event_batches();

  WebKitWebContext* web = webkit_web_context_get_default();
  register_asset_scheme(web, b->ctx_);
  if (b->automation_) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), b.get());
  }
  if (b->ctx_.window_icon.size() == 32 * 32 * 4) {
    auto* px = static_cast<guchar*>(g_memdup2(b->ctx_.window_icon.data(), b->ctx_.window_icon.size()));
    auto icon = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        px, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 128, [](guchar* p, gpointer) { g_free(p); }, nullptr));
    gtk_window_set_default_icon(icon.get());
  }
  return b;
}

boost::system::result<std::filesystem::path, Error> Backend::data_dir() const {
  if (ctx_.identifier.empty()) return Error::no_identifier();
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return Error::no_data_dir();
  return std::filesystem::path(base) / ctx_.identifier;
}

boost::system::result<void, Error> Backend::open_url(std::string_view url) const {
  if (!url_opener_) return Error::no_url_opener();
  g_autoptr(GError) err = nullptr;
  const std::string u(url);
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) return Error::open_failed(err ? err->message : "unknown error");
  return {};
}

}  // namespace korvel::webkit
