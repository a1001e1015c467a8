// The access authority for the shell's built-in commands: manifests of what each facility offers and
// the resolved table of what a capability grants. Program commands never pass through the table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "shell/error.hpp"

namespace korvel::shell {

// One facility's commands and the permissions over them ("core:event:allow-listen" allows the key
// "plugin:event|listen"; "core:event:deny-listen" denies it; "core:event:default" is the default set).
struct Manifest {
  std::string facility;                  // "event"
  std::string permission_prefix;         // "core:event"
  std::vector<std::string> commands;     // "listen", "unlisten", ...
  std::vector<std::string> default_set;  // permission ids, may name other facilities' defaults
  std::string command_key(std::string_view command) const { return "plugin:" + facility + "|" + std::string(command); }
};

// The shell's own manifests for every built-in command it implements.
std::vector<Manifest> builtin_manifests();

// The grant of one allowed command.
struct Grant {
  bool local_only = true;                    // only pages the shell serves itself
  std::vector<std::string> window_patterns;  // glob patterns over window labels
  std::vector<std::string> webview_patterns;
};

// A capability as the configuration states it.
struct Capability {
  std::string identifier;
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // permission ids
};

struct ResolvedEntry {
  std::string key;  // "plugin:event|listen"
  Grant grant;
};

class AccessAuthority {
  std::vector<Manifest> manifests_;
  std::vector<ResolvedEntry> allowed_;
  std::vector<ResolvedEntry> denied_;
  bool own_commands_ = false;  // the program declares a manifest for its own commands

 public:
  AccessAuthority() = default;
  // Resolves the capabilities against the manifests; an unknown permission id is an error naming it.
  static boost::system::result<AccessAuthority, Error> resolve(std::vector<Manifest> manifests,
                                                                const std::vector<Capability>& caps);

  const std::vector<ResolvedEntry>& allowed() const { return allowed_; }
  const std::vector<ResolvedEntry>& denied() const { return denied_; }
  const std::vector<Manifest>& manifests() const { return manifests_; }

  enum class Decision { program_command, allowed, refused };
  // page_is_local: the calling page is served by the shell itself.
  Decision decide(std::string_view key, bool page_is_local, std::string_view window_label) const;
};

// Glob over labels: '*' any run, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace korvel::shell
