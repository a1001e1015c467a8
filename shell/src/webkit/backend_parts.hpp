// What more than one of the backend's files needs: the window, and the functions one file gives the
// others. Main thread only, like every GTK and WebKit object.
#pragma once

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

// command_channel.cpp: the channel's message handler on w's user content manager, in its own script world.
void open_command_channel(Backend::Window& w);

// builtins.cpp: runs the built-in command that call names, or refuses it as not found.
shell::Outcome run_builtin(Backend& b, Backend::Window& w, const shell::Call& call);

}  // namespace korvel::webkit
