/*
 * Runs the app's startup and exit. setup finds the data folder, clears stale session folders,
 * starts the tool host with the resolved sidecar path, then opens the main window. on_run_event
 * ends sign-in waits and stops the host at exit.
 */
#include "main/setup.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "host/cli_host.hpp"
#include "main/navigation.hpp"

namespace korvel::main {

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::filesystem::path resolve_shim_path(const char* env_value, const std::optional<std::filesystem::path>& exe) {
  if (env_value) return std::filesystem::path(env_value);
  // With no variable set, an executable at /opt/k/korvel gives /opt/k/korvel-mcp; an executable
  // path with no parent falls through to the bare name.
  if (exe && exe->has_parent_path()) return exe->parent_path() / "korvel-mcp";
  return "korvel-mcp";
}

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Korvel";
  w.width = 1440;
  w.height = 900;
  w.min_width = 1024;
  w.min_height = 680;
  w.init_script = std::string(init_script());
  w.navigation_guard = allow_navigation;
  return w;
}

boost::system::result<void, shell::Error> setup(AppState& state, shell::App& app) {
  auto data = app.data_dir();
  // Without a data folder nothing starts: neither the host nor the window.
  if (!data) return data.error();
  const std::filesystem::path base_dir = *data / "cli";
  if (state.holds_data_folder()) host::remove_stale_session_dirs(base_dir);
  state.start_host(app, base_dir, resolve_shim_path(std::getenv("KORVEL_MCP_SHIM"), current_exe()));
  auto w = app.create_window(main_window());
  if (!w) return w.error();
  return {};
}

void on_run_event(AppState& state, shell::App&, shell::RunEvent event) {
  // Only the exit event does anything; every other event is ignored.
  if (event != shell::RunEvent::exit) return;
  state.oauth().shut_down();
  state.stop_host();
}

}  // namespace korvel::main
