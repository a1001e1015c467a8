// The WebKitGTK 4.1 backend behind shell::App: the state of the one running application and the verbs
// that App forwards to. Each job has its file: the toolkit's start-up (toolkit.cpp) and the
// accessibility bus looked for before it (accessibility_bus.cpp), the main loop and its end
// (main_loop.cpp), the asset scheme (asset_scheme.cpp), windows (window.cpp), their command channel
// (command_channel.cpp), the built-in commands (builtins.cpp) and event batches (event_batch.cpp);
// backend.cpp holds App's forwarders. Only the backend's .cpp files include GTK.
//
// Invariants: every GTK and WebKit object is touched on the main thread only; windows live until the
// loop has ended and are destroyed by run(); replies and events from other threads reach the main
// thread through post_to_main.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "shell/app.hpp"
#include "shell/error.hpp"
#include "shell/event_queue.hpp"

namespace korvel::webkit {

class Application;  // the GtkApplication of the identifier (webkit/application.hpp)

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  struct Window;  // one window: its widgets, its command channel and its page's event listeners (backend_parts.hpp)

 private:
  shell::Context ctx_;
  std::shared_ptr<shell::StateRegistry> states_;
  shell::InvokeHandler handler_;
  shell::SetupStep setup_;
  shell::RunCallback on_event_;
  bool url_opener_ = false;
  bool automation_ = false;  // started by a WebDriver: the first web view is handed to it
  bool session_bus_given_ = false;  // the environment named a session bus of its own
  bool session_bus_silent_ = false;  // its daemon did not answer within the claim's bound at start-up
  bool automation_view_given_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
  std::vector<std::unique_ptr<Window>> windows_;
  std::unique_ptr<shell::EventQueue> events_;  // emitted from any thread, delivered by flush_events
  std::unique_ptr<Application> application_;   // made by the claim

  void start_event_batches();  // makes events_, whose batches flush_events delivers
  // One evaluation per window with every event of the batch that the window listens to.
  void deliver(std::span<const shell::EventQueue::Event> events) const;
  void flush_events();  // delivers the oldest batch of emitted events
  void present_main_window() const;
  bool application_runs_loop() const;  // else gtk_main() runs it
  void quit_loop() const;              // ends the loop that run() runs

 public:
  Backend();
  ~Backend();
  // Initialises the toolkit and registers the asset scheme on the default web context.
  static boost::system::result<std::shared_ptr<Backend>, shell::Error> create(shell::Builder& b, shell::Context ctx);

  const shell::Context& context() const { return ctx_; }
  shell::StateRegistry& states() const { return *states_; }
  boost::system::result<std::filesystem::path, shell::Error> data_dir() const;
  shell::Claim claim_identifier();
  boost::system::result<void, shell::Error> create_window(shell::WindowConfig c);
  boost::system::result<void, shell::Error> open_url(std::string_view url) const;
  void emit(std::string_view event, std::string payload_json);  // any thread
  void request_exit(int code);                                   // any thread
  int run(shell::RunCallback cb);

  // For the backend's own files, on the main thread.
  shell::App app() { return shell::App(shared_from_this()); }
  // Answers a call of w's page; local: the call comes from a page that the shell serves itself.
  void dispatch(Window& w, shell::Call call, bool local);
  void emit_now(const std::string& event, const std::string& payload) const;  // skips the batches
  // The window whose view a WebDriver session drives: the first one, handed over once; else null.
  Window* take_automation_window();
};

}  // namespace korvel::webkit
