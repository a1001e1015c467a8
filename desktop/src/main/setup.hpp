// The setup step that runs once the event loop is ready, the exit handler, and what setup decides:
// the sidecar's path and the main window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/system/result.hpp>

#include "main/app_state.hpp"
#include "shell/app.hpp"

namespace korvel::main {

// The sidecar's path: KORVEL_MCP_SHIM as given (empty counts), else korvel-mcp beside the
// executable, else the bare name.
std::filesystem::path resolve_shim_path(const char* env_value, const std::optional<std::filesystem::path>& exe);
std::optional<std::filesystem::path> current_exe();

// The main window: "main" on index.html, 1440x900, at least 1024x680, the link script and the guard.
shell::WindowConfig main_window();

// Clears the session folders of earlier runs (only while this process holds the data folder's
// lock), starts the local tool host over <data folder>/cli and opens the main window.
boost::system::result<void, shell::Error> setup(AppState& state, shell::App& app);
// At exit: ends every sign-in wait (a wait holds a thread of the blocking pool, which the run
// time's stop joins), then stops the host within its bound.
void on_run_event(AppState& state, shell::App& app, shell::RunEvent event);

}  // namespace korvel::main
