// The program entry of korvel-desktop.
#pragma once

#include "shell/asset_set.hpp"

namespace korvel::korvel_desktop {

// Start-up, the event loop and exit; returns the exit status. Reads no command-line arguments.
int main(const shell::AssetSet& assets);

}  // namespace korvel::korvel_desktop
