// The main window's way out: the navigation guard, the system-browser opener (https only) and the
// page command `open_external`; and the injected link script.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>

#include "shell/app.hpp"

namespace korvel::main {

// True for about/blob/data, the shell's own origin (korvel://localhost, no port, no user info);
// anything else is refused, an https address of another site after handing it to the system browser.
bool allow_navigation(shell::App& app, const boost::urls::url_view& url);

// How many navigations allow_navigation has refused in this process: the guard's record, which
// shows a refusal that otherwise leaves no trace (the page simply stays).
std::uint64_t refused_navigations();

// "only_https" for other schemes; "open_failed: <description>" when the opener fails.
boost::system::result<void, std::string> open_in_browser(shell::App& app, const boost::urls::url_view& url);

// The body of `open_external`: reply null, or "invalid_url", "only_https", "open_failed: ...".
shell::Outcome open_external(shell::App& app, std::string_view url);

// The script injected into the main frame of every page load (init_script.js).
std::string_view init_script();

}  // namespace korvel::main
