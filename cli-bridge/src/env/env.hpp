// The environment that CLI children get: this program's own, with provider credentials and our
// own KORVEL_ variables removed, then the caller's pairs set.
#pragma once

#include "runtime/child.hpp"

namespace korvel::env {

// Removes from `child_env` the five provider credential variables ("ANTHROPIC_API_KEY",
// "ANTHROPIC_AUTH_TOKEN", "CODEX_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY") and every variable whose
// name in `current_env` begins with "KORVEL_" (case-sensitive; names read as lossy UTF-8).
void scrub_with(runtime::EnvList& child_env, const runtime::EnvList& current_env);

// This process's environment, scrubbed, then every pair of `extra` set in order (a pair replaces
// an earlier variable of the same name, and may set a scrubbed name again).
runtime::EnvList child_environment(const runtime::EnvList& extra);

// Sets name=value in `env`, replacing the first variable of that name (and dropping later ones).
void set_var(runtime::EnvList& env, const std::string& name, const std::string& value);

}  // namespace korvel::env
