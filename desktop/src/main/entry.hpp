// The program entry of korvel-desktop.
#pragma once

#include "shell/app.hpp"
#include "shell/asset_set.hpp"

namespace korvel::korvel_desktop {

// Start-up, the event loop and exit; returns the exit status. Reads no command-line arguments.
// extra: commands of a test fixture program, asked for names the dispatcher does not know.
int main(const shell::AssetSet& assets, shell::InvokeHandler extra = {});

}  // namespace korvel::korvel_desktop
