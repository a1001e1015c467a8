// The main loop and its end: the identifier's claim decides whether the GtkApplication or gtk_main()
// runs the loop; run() runs setup first, then the loop until an exit is asked for, and destroys the
// windows after it.
#include <cstdio>

#include "webkit/application.hpp"
#include "webkit/backend_parts.hpp"
#include "webkit/main_queue.hpp"

namespace korvel::webkit {

using shell::App;
using shell::RunEvent;

// The identifier is claimed only on a bus that the environment names: the bus that D-Bus starts for
// an X display when the session has none is shared by everything on that display (under Xvfb, by
// every window test of a run), so there the data-folder lock alone keeps instances apart. A bus whose
// daemon did not answer within the bound at start-up is not asked again.
shell::Claim Backend::claim_identifier() {
  if (!session_bus_given_ || session_bus_silent_ || application_) return shell::Claim::none;
  application_ = std::make_unique<Application>();
  std::weak_ptr<Backend> weak = weak_from_this();
  // The activation may come before setup has opened the window: setup waits in the main queue already.
  return application_->claim(ctx_.identifier, !automation_, [weak] {
    post_to_main([weak] {
      if (auto b = weak.lock()) b->present_main_window();
    });
  });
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

int Backend::run(shell::RunCallback cb) {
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
  windows_.clear();  // each Window destroys its toplevel
  return exit_code_;
}

}  // namespace korvel::webkit
