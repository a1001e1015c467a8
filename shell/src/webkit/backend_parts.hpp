// What more than one of the backend's files needs: the window, and the functions one file gives the
// others. Main thread only, like every GTK and WebKit object.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "webkit/backend.hpp"
#include "webkit/gobject_ptr.hpp"

namespace korvel::webkit {

// The toplevel is GTK's until it is destroyed: the Window holds a reference of its own and destroys
// it when it goes, which takes the view out of it. The view is the toplevel's child; the Window's
// reference keeps it until the Window is gone. The user content manager holds the window's scripts and
// its command channel; the view keeps a reference of its own.
struct Backend::Window {
  Backend* backend = nullptr;
  std::string label;
  GObjectPtr<WebKitUserContentManager> ucm;
  GObjectPtr<GtkWindow> window;
  GObjectPtr<WebKitWebView> view;
  std::function<bool(shell::App&, const boost::urls::url_view&)> guard;
  std::map<std::string, std::set<std::uint64_t>> listeners;  // event name -> the page's handler ids

  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (window) gtk_widget_destroy(GTK_WIDGET(window.get()));
  }
};

// asset_scheme.cpp: serves ctx's assets under the asset scheme on web; ctx outlives the context's use.
void register_asset_scheme(WebKitWebContext* web, const shell::Context& ctx);
// The address of the page at path among the assets.
std::string asset_page_uri(std::string_view path);
// Whether uri is a page of the asset scheme, one the shell serves itself.
bool is_local_page(const char* uri);

// What the session bus said when the accessibility bus was looked for before the toolkit started.
enum class SessionBusAnswer {
  not_asked,  // the accessibility bus is named otherwise, no session bus is known, or it refused the connection
  answered,   // its daemon answered, with the accessibility bus's address or without one
  silent,     // its daemon took the connection and did not answer within the bound
};

// accessibility_bus.cpp: names in AT_SPI_BUS_ADDRESS the accessibility bus that the session bus at
// session_bus gives, when the toolkit's bridge would ask that bus for it; every wait ends within bound.
// Before gtk_init, while no other thread reads the environment.
SessionBusAnswer name_accessibility_bus(const std::string& session_bus, std::chrono::milliseconds bound);

// command_channel.cpp: the channel's message handler on w's user content manager, in its own script world.
void open_command_channel(Backend::Window& w);

// builtins.cpp: runs the built-in command that call names, or refuses it as not found.
shell::Outcome run_builtin(Backend& b, Backend::Window& w, const shell::Call& call);

}  // namespace korvel::webkit
