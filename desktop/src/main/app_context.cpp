/*
 * Builds the shell context for korvel-desktop from the build configuration: identity, content
 * security policy, icons, bundled program, package data, assets and access authority. It stores a
 * pointer to assets, so the asset set must outlive the context.
 */
#include "main/app_context.hpp"

#include "app_config.hpp"
#include "capability.hpp"

namespace korvel::main {

boost::system::result<shell::Context, std::string> app_context(const shell::AssetSet& assets) {
  shell::Context c;
  c.product_name = config::product_name;
  c.version = config::version;
  c.identifier = config::identifier;
  c.csp_exceptions = {"style-src"};
  c.csp = shell::ContentSecurityPolicy(config::content_security_policy, c.csp_exceptions);
  c.frontend_dir = config::frontend_dir;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_programs = {"binaries/korvel-mcp"};
  c.package = {"Korvel", 0, 1, 0, "", "Korvel desktop shell: the korvel-main static bundle in a native webview",
               "korvel-desktop"};
  c.assets = &assets;
  c.window_icon = shell::embedded_window_icon();
  // This is the only step that can fail; its error text becomes the whole result.
  auto authority = shell::AccessAuthority::resolve(shell::builtin_manifests(), {config::main_capability()});
  if (!authority) return {boost::system::in_place_error, authority.error().text};
  c.authority = std::move(*authority);
  return {boost::system::in_place_value, std::move(c)};
}

}  // namespace korvel::main
