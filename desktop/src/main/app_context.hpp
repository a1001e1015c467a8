// The application context of korvel-desktop: identity, policy, assets, icon and access authority.
#pragma once

#include <string>

#include <boost/system/result.hpp>

#include "shell/context.hpp"

namespace korvel::main {

// Synchronous and stateless; run once per start-up on the context thread.
boost::system::result<shell::Context, std::string> app_context(const shell::AssetSet& assets);

}  // namespace korvel::main
