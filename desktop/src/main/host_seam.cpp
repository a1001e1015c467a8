// Where the local tool host is wired into start-up and exit (see HostSeam in setup.hpp).
#include "main/setup.hpp"

namespace korvel::main {

void wire_host(HostSeam& seam) {
  // The host's setup and exit steps go here once the host (desktop-host/src/host), the relay and the
  // event forwarder exist:
  //   seam.remove_stale = [](const auto& base) { host::remove_stale_session_dirs(base); };
  //   seam.start = [](shell::App& app, const auto& base, const auto& shim) { ... app.manage(cli_state); };
  //   seam.stop = [](shell::App& app) { if (auto s = app.state<cli::CliState>()) block on cli::shutdown_host(*s); };
  (void)seam;
}

}  // namespace korvel::main
