// The accessibility bus found before the toolkit starts. GTK's accessibility bridge looks for it during
// gtk_init: in AT_SPI_BUS_ADDRESS, then on the X display's root window, then by asking the session bus
// (org.a11y.Bus.GetAddress) through libdbus, which waits with no bound for a bus daemon that accepts the
// connection and never answers. The last step is done here instead, with a bound, and its answer named
// in AT_SPI_BUS_ADDRESS, where the bridge and WebKit's processes take it.
#include <string>

#include <gio/gio.h>

#include "webkit/backend_parts.hpp"
#include "webkit/deadline.hpp"

// Last: Xlib's macros (None, Status, True...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvel::webkit {

namespace {

// Whether the bridge would take the accessibility bus from the X display, as it does where DISPLAY is
// set and WAYLAND_DISPLAY is not: the bus's launcher names it in the root window's AT_SPI_BUS.
bool display_names_accessibility_bus() {
  if (!g_getenv("DISPLAY") || g_getenv("WAYLAND_DISPLAY")) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;  // gtk_init_check fails on it too
  bool named = false;
  if (const Atom atom = XInternAtom(d, "AT_SPI_BUS", True); atom != None) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    named = XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 1024, False, XA_STRING, &type, &format, &n, &after,
                               &data) == Success &&
            data && n > 0;
    if (data) XFree(data);
  }
  XCloseDisplay(d);
  return named;
}

bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

GVariant* call_sync(GDBusConnection* c, const char* name, const char* path, const char* iface, const char* method,
                    GCancellable* cancellable, GError** error) {
  return g_dbus_connection_call_sync(c, name, path, iface, method, nullptr, G_VARIANT_TYPE("(s)"),
                                     G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error);
}

}  // namespace

SessionBusAnswer name_accessibility_bus(const std::string& session_bus, std::chrono::milliseconds bound) {
  if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given && *given) return SessionBusAnswer::not_asked;
  if (session_bus.empty() || display_names_accessibility_bus()) return SessionBusAnswer::not_asked;
  std::string address;
  {
    Deadline wait(bound);
    g_autoptr(GError) error = nullptr;
    // Not a message-bus connection: GLib would send its Hello with no cancellable; this one is sent
    // below, within the bound like every other wait here.
    auto c = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        session_bus.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, wait.cancellable(), &error));
    if (!c) return cancelled(error) ? SessionBusAnswer::silent : SessionBusAnswer::not_asked;
    g_autoptr(GVariant) hello = call_sync(c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "Hello", wait.cancellable(), &error);
    if (!hello) return cancelled(error) ? SessionBusAnswer::silent : SessionBusAnswer::not_asked;
    // An error (no launcher of the accessibility bus on this bus) or no answer in time leaves the
    // question to the bridge: the bus itself answers, so the bridge's wait ends with libdbus's 25 s.
    g_autoptr(GVariant) reply =
        call_sync(c.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", wait.cancellable(), nullptr);
    if (reply) {
      const char* a = nullptr;
      g_variant_get(reply, "(&s)", &a);
      address = a;
    }
  }
  if (!address.empty()) g_setenv("AT_SPI_BUS_ADDRESS", address.c_str(), TRUE);
  return SessionBusAnswer::answered;
}

}  // namespace korvel::webkit
