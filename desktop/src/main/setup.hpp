// Start-up's setup step and exit handler, and the seam where the local tool host joins them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/system/result.hpp>

#include "shell/app.hpp"

namespace korvel::main {

// What the local tool host adds to setup and exit. wire_host() (host_seam.cpp) fills it.
struct HostSeam {
  // Setup step 2: host::remove_stale_session_dirs(base_dir).
  std::function<void(const std::filesystem::path& base_dir)> remove_stale;
  // Setup steps 3 and 5 to 7: PendingCalls and the WebviewRelay, CliHost::new with the config
  // (base_dir, shim_path, no history roots, 600 s), the forwarder task, and the CliState registration.
  std::function<void(shell::App&, const std::filesystem::path& base_dir, const std::filesystem::path& shim_path)> start;
  // Exit step 1: when a CliState is registered, cli::shutdown_host on the run time, waited for.
  std::function<void(shell::App&)> stop;
};
HostSeam& host_seam();
void wire_host(HostSeam& seam);

// Setup step 4: KORVEL_MCP_SHIM as given (empty counts), else korvel-mcp beside the executable,
// else the bare name.
std::filesystem::path resolve_shim_path(const char* env_value, const std::optional<std::filesystem::path>& exe);
std::optional<std::filesystem::path> current_exe();

// The main window: "main" on index.html, 1440x900, at least 1024x680, the link script and the guard.
shell::WindowConfig main_window();

// Clears the session folders of earlier runs only while this process holds the data folder's
// InstanceLock (registered by the entry before the loop starts).
boost::system::result<void, shell::Error> setup(shell::App& app);
// At exit: ends every sign-in wait (OauthState::shut_down), then the host's stop.
void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace korvel::main
