// The WebKitGTK 4.1 backend behind App: the toolkit, the web context with the asset scheme, the windows
// with their command channel, and the built-in commands. Only webkit_backend.cpp includes GTK.
//
// Invariants: every GTK and WebKit object is touched on the main thread only; windows live until the
// loop has ended; replies and events from other threads reach the main thread through post_to_main.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/event_queue.hpp"

namespace korvel::shell {

struct WindowState;

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  Context ctx;
  std::shared_ptr<StateRegistry> states;
  InvokeHandler handler;
  SetupStep setup;
  RunCallback on_event;
  bool url_opener = false;
  bool automation = false;           // started by a WebDriver: the first web view is handed to it
  bool automation_view_given = false;
  bool quitting = false;
  int exit_code = 0;
  void* web_context = nullptr;       // WebKitWebContext*
  std::vector<std::unique_ptr<WindowState>> windows;
  std::unique_ptr<EventQueue> events;  // emitted from any thread, delivered by flush_events

  ~Backend();
  static boost::system::result<std::shared_ptr<Backend>, std::string> create(Builder& b, Context ctx);
  App app() { return App(shared_from_this()); }

  // local: the call comes from a page that the shell serves itself.
  void dispatch(WindowState& w, Call call, bool local);
  void builtin(WindowState& w, Call& call);
  void emit_now(const std::string& event, const std::string& payload);
  void flush_events();  // delivers the oldest batch of emitted events
  boost::system::result<void, std::string> create_window(WindowConfig c);
  boost::system::result<void, std::string> open_url(std::string_view url);
  void request_exit(int code);
  int run(RunCallback cb);
};

}  // namespace korvel::shell
