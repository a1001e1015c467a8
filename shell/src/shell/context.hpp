// The application context: the build-time configuration the shell is built from, immutable once made.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "shell/access.hpp"
#include "shell/asset_set.hpp"
#include "shell/csp.hpp"

namespace korvel::shell {

struct PackageInfo {
  std::string name;
  unsigned major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the application data directory
  ContentSecurityPolicy csp;
  std::vector<std::string> csp_exceptions;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_programs;
  PackageInfo package;
  const AssetSet* assets = nullptr;
  std::span<const unsigned char> window_icon;  // 32x32 RGBA, or empty
  AccessAuthority authority;
};

}  // namespace korvel::shell
