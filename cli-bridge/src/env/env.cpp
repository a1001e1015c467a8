/*
 * Builds the environment for CLI children from a copy of this process's environment. The copy
 * first loses the credential names and every KORVEL_ name, and then the caller's pairs are set on
 * it. Because `extra` is applied last, it can put back a name that scrubbing removed.
 */
#include "env/env.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/utf8.hpp"

namespace korvel::env {

namespace {

constexpr std::array<std::string_view, 5> kCredentialVars = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CODEX_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY"};

void remove_var(runtime::EnvList& env, std::string_view name) {
  // Removes every pair with that name, not only the first, so all duplicates of a variable go.
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
}

}  // namespace

void scrub_with(runtime::EnvList& child_env, const runtime::EnvList& current_env) {
  for (auto name : kCredentialVars) remove_var(child_env, name);
  for (const auto& [name, value] : current_env) {
    // Only the prefix test uses the lossily decoded name; the removal matches the raw name bytes.
    if (utf8::decode_lossy(name).starts_with("KORVEL_")) remove_var(child_env, name);
  }
}

void set_var(runtime::EnvList& env, const std::string& name, const std::string& value) {
  auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
  if (it == env.end()) {
    env.emplace_back(name, value);
    return;
  }
  it->second = value;
  // Erases matches only after the replaced pair, so the name ends up once, at its first position;
  // for example [A=1,B=2,A=3] with A=9 becomes [A=9,B=2].
  env.erase(std::remove_if(std::next(it), env.end(), [&](const auto& kv) { return kv.first == name; }),
            env.end());
}

runtime::EnvList child_environment(const runtime::EnvList& extra) {
  auto current = runtime::current_environment();
  auto env = current;
  scrub_with(env, current);
  for (const auto& [name, value] : extra) set_var(env, name, value);
  return env;
}

}  // namespace korvel::env
