// The program as the GtkApplication of its identifier on the session bus: the first launch in a
// session owns the identifier and presents its main window when a later launch activates it; the
// later launch activates it and ends.
//
// Invariants: main thread only. Once registered here (as the owner, or with no bus at all) the
// application runs the main loop, which is what gives its name on the bus up again when the loop
// ends; a launch that hands over has already run it to send the activation. Every wait of a claim on
// the bus ends within the claim's deadline: a timer thread of the claim cancels what still waits then.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "shell/app.hpp"
#include "webkit/gobject_ptr.hpp"

namespace korvel::webkit {

class Application {
  GObjectPtr<GtkApplication> app_;  // registered in this process: it runs the loop
  std::function<void()> on_activate_;

  static void activated(GApplication*, gpointer self);

 public:
  static constexpr std::chrono::seconds deadline{5};

  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Registers id on the session bus that GLib finds. As the owner, runs on_activate on every
  // activation (a later launch's, and this one's own when the loop starts). Beside an owner that
  // answers in time, activates it when hand_over is set; without hand_over the name is taken only
  // when it is free.
  shell::Claim claim(const std::string& id, bool hand_over, std::function<void()> on_activate);
  // Whether run() and quit() are the loop's: the claim registered the application in this process.
  bool runs_loop() const { return static_cast<bool>(app_); }
  // Makes the window one of the application's (its X11 properties name the identifier).
  void add_window(GtkWindow* window) const;
  // The main loop, as gtk_main() runs it, until quit().
  void run() const;
  void quit() const;
};

}  // namespace korvel::webkit
