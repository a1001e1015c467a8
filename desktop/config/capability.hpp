// The one capability of korvel-desktop: the page in the window "main", served by the shell itself,
// may listen to and stop listening to events, and use no other built-in command of the shell.
#pragma once

#include "shell/access.hpp"

namespace korvel::config {

inline shell::Capability main_capability() {
  return shell::Capability{
      "main-capability",
      /*local=*/true,
      /*windows=*/{"main"},
      /*permissions=*/{"core:event:allow-listen", "core:event:allow-unlisten"},
  };
}

}  // namespace korvel::config
