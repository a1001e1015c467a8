// Our web-view shell: the builder, the application handle and its verbs. Nothing of GTK or WebKit is
// visible here; the one backend (WebKitGTK 4.1, webkit/backend.{hpp,cpp}) defines these verbs, so code
// that calls them links the backend's library, korvel_shell_webkit.
//
// Threads: run(), claim_identifier(), create_window(), open_url() and the window verbs belong to the
// main thread (the one that called run()). emit(), post_main(), exit(), manage() and state() may be
// called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>

#include "shell/context.hpp"
#include "shell/error.hpp"
#include "shell/ipc.hpp"

namespace korvel::webkit {
class Backend;
}

namespace korvel::shell {

class App;

enum class RunEvent { ready, exit_requested, exit };

// What a launch found when it claimed the application's identifier on the session bus.
enum class Claim {
  owner,        // this process owns it: a later launch in the session asks this one to present its window
  handed_over,  // another process owns it, answered in time, and has been asked to present its main window
  none,         // no session bus in the environment, none reachable, no answer in time, or a launch under
                // automation beside an owner: the program runs on its own
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path in the asset set ("index.html")
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::string init_script;  // run in the main frame of every page load, before the page's scripts
  std::function<bool(App&, const boost::urls::url_view&)> navigation_guard;  // true: load it
};

// Shared state registered by type; one value per type.
class StateRegistry {
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;  // guarded by m_

 public:
  template <class T>
  bool manage(std::shared_ptr<T> v) {
    std::lock_guard lock(m_);
    return values_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(v))).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(m_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  bool has(std::type_index t) const {
    std::lock_guard lock(m_);
    return values_.count(t) != 0;
  }
};

using InvokeHandler = std::function<bool(App&, Call&)>;  // false: not a command of the program
using SetupStep = std::function<boost::system::result<void, Error>(App&)>;
using RunCallback = std::function<void(App&, RunEvent)>;

// A copyable handle to the one running application.
class App {
  std::shared_ptr<webkit::Backend> b_;

 public:
  explicit App(std::shared_ptr<webkit::Backend> b) : b_(std::move(b)) {}

  template <class T>
  bool manage(std::shared_ptr<T> v) { return states().manage(std::move(v)); }
  template <class T>
  std::shared_ptr<T> state() const { return states().get<T>(); }
  StateRegistry& states() const;
  const Context& context() const;

  // Sends an event to every listener of every window; payload is JSON text.
  void emit(std::string_view event, std::string payload_json) const;
  // Runs fn on the main thread, after what is already queued there (order kept).
  void post_main(std::function<void()> fn) const;
  boost::system::result<void, Error> open_url(std::string_view url) const;
  boost::system::result<std::filesystem::path, Error> data_dir() const;
  boost::system::result<void, Error> create_window(WindowConfig config) const;
  void exit(int code) const;  // ends the loop; the exit event follows
  // Claims the context's identifier on the session bus that the environment names (not a bus that
  // D-Bus starts for the display). An owner already there is asked to present its main window. Under
  // automation an owner is never asked: the driver needs this process. Once, after build() and before
  // run().
  //
  // What the 5 s bound covers. In build(), before the toolkit starts, where the toolkit's accessibility
  // bridge would ask the session bus for the accessibility bus (AT_SPI_BUS_ADDRESS unset, no AT_SPI_BUS
  // on the X display's root window), the program asks it: the connection, Hello and
  // org.a11y.Bus.GetAddress end within 5 s, and the answer goes to the bridge. A bus daemon that has not
  // answered Hello by then is taken for dead: the toolkit starts without the bridge (accessibility
  // cannot work over that bus, and the bridge would wait on it with no bound), and this claim returns
  // none at once. Here, the registration (the connection, and an owner's answer before the activation)
  // ends within 5 s. Not covered: the bridge's own GetAddress where the daemon answered and the launcher
  // of the accessibility bus did not within 5 s (libdbus ends it after 25 s); the bridge's connection to
  // the accessibility bus; GLib's Hello on the claim's connection, which takes no cancellable (25 s), for
  // a daemon that stops between its authentication and Hello; and, in a launch that runs on, the
  // toolkit's own connection to the session bus when the first window is made (no bound).
  Claim claim_identifier() const;

  // Runs the loop until exit; returns the exit code. Setup runs first; a failed setup is fatal.
  int run(RunCallback on_event);
};

class Builder {
  friend class webkit::Backend;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  InvokeHandler handler_;
  SetupStep setup_;
  bool url_opener_ = false;

 public:
  Builder& url_opener() { url_opener_ = true; return *this; }
  template <class T>
  Builder& manage(std::shared_ptr<T> v) { states_->manage(std::move(v)); return *this; }
  Builder& invoke_handler(InvokeHandler h) { handler_ = std::move(h); return *this; }
  Builder& setup(SetupStep s) { setup_ = std::move(s); return *this; }
  // Initialises the toolkit and the web context; fails when the toolkit cannot open the display. Call
  // it while the calling thread is the process's only one: it may name the session bus and the
  // accessibility bus in the environment.
  boost::system::result<App, Error> build(Context context);
};

}  // namespace korvel::shell
