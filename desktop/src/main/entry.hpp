// The program entry of korvel-desktop.
#pragma once

#include <functional>

#include "main/app_state.hpp"
#include "shell/app.hpp"
#include "shell/asset_set.hpp"

namespace korvel::korvel_desktop {

// Commands of a test fixture program, asked for names that are not page commands; false: not one.
using ExtraCommands = std::function<bool(main::AppState&, shell::App&, shell::Call&)>;

// Start-up, the event loop and exit; returns the exit status. Reads no command-line arguments.
int main(const shell::AssetSet& assets, ExtraCommands extra = {});

}  // namespace korvel::korvel_desktop
