#include "webkit/application.hpp"

#include "webkit/deadline.hpp"

namespace korvel::webkit {

Application::~Application() {
  if (app_) g_signal_handlers_disconnect_by_data(app_.get(), this);
}

void Application::activated(GApplication*, gpointer self) {
  const auto* a = static_cast<Application*>(self);
  if (a->on_activate_) a->on_activate_();
}

shell::Claim Application::claim(const std::string& id, bool hand_over, std::function<void()> on_activate) {
  if (app_ || !g_application_id_is_valid(id.c_str())) return shell::Claim::none;
  // A service takes the name or fails to register: it never becomes a launcher of another owner.
  const GApplicationFlags flags = hand_over ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_IS_SERVICE;
  auto app = GObjectPtr<GtkApplication>::adopt(gtk_application_new(id.c_str(), flags));
  auto* g = G_APPLICATION(app.get());
  g_autoptr(GError) error = nullptr;
  bool registered = false;
  {
    // Beside an owner, GLib asks it for its actions before the registration ends: an owner that
    // answers that in time is running its loop, where the activation is handled next. GLib alone
    // would wait 25 s for one that never answers.
    Deadline wait(deadline);
    registered = g_application_register(g, wait.cancellable(), &error);
  }
  if (!registered) return shell::Claim::none;
  if (g_application_get_is_remote(g)) {
    // Sends the activation with this launch's startup id or activation token, and gives the
    // registration up again.
    g_application_run(g, 0, nullptr);
    return shell::Claim::handed_over;
  }
  on_activate_ = std::move(on_activate);
  g_signal_connect(g, "activate", G_CALLBACK(activated), this);
  app_ = std::move(app);
  // Without a connection GLib registers the application as one of its own, with no name on any bus.
  return g_application_get_dbus_connection(g) ? shell::Claim::owner : shell::Claim::none;
}

void Application::add_window(GtkWindow* window) const {
  if (app_) gtk_application_add_window(app_.get(), window);
}

void Application::run() const {
  auto* g = G_APPLICATION(app_.get());
  g_application_hold(g);  // the loop runs until quit(), not until the last window goes
  g_application_run(g, 0, nullptr);
  g_application_release(g);
}

void Application::quit() const { g_application_quit(G_APPLICATION(app_.get())); }

}  // namespace korvel::webkit
