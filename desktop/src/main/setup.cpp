#include "main/setup.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "main/instance_lock.hpp"
#include "main/navigation.hpp"
#include "oauth/state.hpp"

namespace korvel::main {

HostSeam& host_seam() {
  static HostSeam seam;
  return seam;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::filesystem::path resolve_shim_path(const char* env_value, const std::optional<std::filesystem::path>& exe) {
  if (env_value) return std::filesystem::path(env_value);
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

boost::system::result<void, shell::Error> setup(shell::App& app) {
  auto data = app.data_dir();
  if (!data) return data.error();
  const std::filesystem::path base_dir = *data / "cli";
  HostSeam& seam = host_seam();
  // Only the holder of the data folder's lock knows that no other instance uses those folders.
  if (seam.remove_stale && app.state<InstanceLock>()) seam.remove_stale(base_dir);
  const auto shim = resolve_shim_path(std::getenv("KORVEL_MCP_SHIM"), current_exe());
  if (seam.start) seam.start(app, base_dir, shim);
  auto w = app.create_window(main_window());
  if (!w) return w.error();
  return {};
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::exit) return;
  // A sign-in wait holds a thread of the blocking pool, which the run time's stop joins.
  if (auto oauth = app.state<oauth::OauthState>()) oauth->shut_down();
  if (auto& stop = host_seam().stop) stop(app);
}

}  // namespace korvel::main
