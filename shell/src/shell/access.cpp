/*
 * Builds the table of what capabilities grant and answers whether a call may run.
 * builtin_manifests lists each built-in facility's commands and default permission sets.
 * AccessAuthority::resolve expands every permission id a capability names, through default sets,
 * into allow or deny entries keyed "plugin:<facility>|<command>", with one entry per key per table
 * that gathers every capability's window patterns. decide then checks a call's key against those
 * tables, deny before allow, matching the window label with glob_match; keys without the "plugin:"
 * prefix never reach the tables.
 */
#include "shell/access.hpp"

#include <algorithm>
#include <functional>

namespace korvel::shell {

std::vector<Manifest> builtin_manifests() {
  // Builds "<prefix>:allow-<command>" for each command; for core:app that gives
  // "core:app:allow-version" and "core:app:allow-name".
  auto defaults = [](std::string prefix, const std::vector<std::string>& cmds) {
    std::vector<std::string> out;
    for (const auto& c : cmds) out.push_back(prefix + ":allow-" + c);
    return out;
  };
  std::vector<Manifest> m;
  // The core manifest has no commands of its own; its default set only names the defaults of app,
  // event and window, which resolve expands one level deeper.
  m.push_back({"core", "core", {}, {"core:app:default", "core:event:default", "core:window:default"}});
  m.push_back({"app", "core:app", {"version", "name"}, {}});
  m.back().default_set = defaults("core:app", m.back().commands);
  m.push_back({"event", "core:event", {"listen", "unlisten", "emit"}, {}});
  m.back().default_set = defaults("core:event", m.back().commands);
  m.push_back({"window", "core:window", {"close", "set_size", "set_title"}, {}});
  m.back().default_set = {};  // changing the window is never a default
  m.push_back({"opener", "opener", {"open_url"}, {}});
  return m;
}

// Recursive match: a '*' tries every split of the remaining text, from the empty run up to the
// whole tail (i runs to t.size() inclusive), so "main-*" matches "main-" and "main-2".
bool glob_match(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p.front() == '*') {
    for (std::size_t i = 0; i <= t.size(); ++i)
      if (glob_match(p.substr(1), t.substr(i))) return true;
    return false;
  }
  if (t.empty()) return false;
  if (p.front() == '?' || p.front() == t.front()) return glob_match(p.substr(1), t.substr(1));
  return false;
}

boost::system::result<AccessAuthority, Error> AccessAuthority::resolve(std::vector<Manifest> manifests,
                                                                       const std::vector<Capability>& caps) {
  AccessAuthority a;
  // Set before expand runs, since expand searches a.manifests_ through the captured reference.
  a.manifests_ = std::move(manifests);
  // Expands one permission id to (allow?, command key) pairs; default sets expand recursively.
  std::function<bool(std::string_view, int, std::vector<std::pair<bool, std::string>>&)> expand =
      [&](std::string_view id, int depth, std::vector<std::pair<bool, std::string>>& out) -> bool {
    // Depths 0 to 8 are allowed; a deeper chain of default sets, or a cycle among them, fails and
    // resolve reports it as an unknown permission.
    if (depth > 8) return false;
    for (const auto& m : a.manifests_) {
      if (id == m.permission_prefix + ":default") {
        for (const auto& d : m.default_set)
          if (!expand(d, depth + 1, out)) return false;
        return true;
      }
      for (const auto& c : m.commands) {
        // The comma expression records the entry and then returns true; the first manifest and
        // command that match end the search.
        if (id == m.permission_prefix + ":allow-" + c) return out.emplace_back(true, m.command_key(c)), true;
        if (id == m.permission_prefix + ":deny-" + c) return out.emplace_back(false, m.command_key(c)), true;
      }
    }
    return false;
  };
  for (const auto& cap : caps) {
    for (const auto& perm : cap.permissions) {
      std::vector<std::pair<bool, std::string>> keys;
      // One unknown id fails the whole resolution; no partly built authority is returned.
      if (!expand(perm, 0, keys)) return Error::unknown_permission(perm, cap.identifier);
      for (const auto& entry : keys) {
        const std::string& key = entry.second;
        auto& table = entry.first ? a.allowed_ : a.denied_;
        auto it = std::find_if(table.begin(), table.end(), [&](const ResolvedEntry& e) { return e.key == key; });
        // The first capability to name a key creates its entry and fixes local_only from its own
        // local flag; later capabilities naming the same key only append window patterns.
        if (it == table.end()) {
          table.push_back({key, Grant{cap.local, {}, {}}});
          it = std::prev(table.end());
        }
        for (const auto& w : cap.windows) it->grant.window_patterns.push_back(w);
      }
    }
  }
  return a;
}

AccessAuthority::Decision AccessAuthority::decide(std::string_view key, bool page_is_local,
                                                  std::string_view window_label) const {
  // An entry with no window patterns never matches, because any_of over an empty list is false.
  auto matches = [&](const ResolvedEntry& e) {
    if (e.key != key) return false;
    if (e.grant.local_only && !page_is_local) return false;
    return std::any_of(e.grant.window_patterns.begin(), e.grant.window_patterns.end(),
                       [&](const std::string& p) { return glob_match(p, window_label); });
  };
  if (!key.starts_with("plugin:")) {
    // A key without "plugin:" is a program command only for a local page while own_commands_ is
    // false; every other such call is refused.
    return page_is_local && !own_commands_ ? Decision::program_command : Decision::refused;
  }
  // Deny is checked first, so a call matched by both tables is refused.
  if (std::any_of(denied_.begin(), denied_.end(), matches)) return Decision::refused;
  if (std::any_of(allowed_.begin(), allowed_.end(), matches)) return Decision::allowed;
  return Decision::refused;
}

}  // namespace korvel::shell
