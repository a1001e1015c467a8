#include "main/navigation.hpp"

#include <atomic>

#include "shell/asset_responder.hpp"
#include "shell/embed_text.hpp"
#include "shell/web_url.hpp"

KORVEL_EMBED_TEXT(korvel_init_script_js, KORVEL_INIT_SCRIPT_PATH)

namespace korvel::main {

namespace {
std::atomic<std::uint64_t> refused_count{0};
}  // namespace

std::string_view init_script() {
  return std::string_view(korvel_init_script_js, static_cast<std::size_t>(korvel_init_script_js_end - korvel_init_script_js));
}

bool allow_navigation(shell::App& app, const boost::urls::url_view& url) {
  const auto scheme = url.scheme();
  if (scheme == "blob" || scheme == "data" || scheme == "about") return true;
  // The shell serves its files under its custom scheme only, so no http(s) asset host exists. It
  // serves nothing for an address with a port or user info, so such a page would be an error page.
  if (shell::is_asset_url(url)) return true;
  refused_count.fetch_add(1, std::memory_order_relaxed);
  (void)open_in_browser(app, url);
  return false;
}

std::uint64_t refused_navigations() { return refused_count.load(std::memory_order_relaxed); }

boost::system::result<void, std::string> open_in_browser(shell::App& app, const boost::urls::url_view& url) {
  if (url.scheme() != "https") return std::string("only_https");
  auto r = app.open_url(url.buffer());
  if (!r) return "open_failed: " + r.error().text;
  return {};
}

shell::Outcome open_external(shell::App& app, std::string_view text) {
  auto url = shell::parse_web_url(text);
  if (!url) return shell::Outcome::failure_text("invalid_url");
  if (url->scheme() != "https") return shell::Outcome::failure_text("only_https");
  auto r = open_in_browser(app, *url);
  if (!r) return shell::Outcome::failure_text(r.error());
  return shell::Outcome::success("null");
}

}  // namespace korvel::main
