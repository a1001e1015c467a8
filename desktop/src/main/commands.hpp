// The page commands: one table of the fourteen names, each with its handler, which either answers
// at once on the main thread or runs as a task on the run time. A handler reads all of the call's
// arguments at once, by key and the shared state first, refuses the call for the first one it
// cannot read, and then calls the function that does the command's work.
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "runtime/awaitable.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"

namespace korvel::main {

class AppState;

// Runs on the main thread during the call; its outcome is the reply. Short work only: the window's
// event loop waits for it.
using AtOnce = shell::Outcome (*)(AppState&, shell::App&, const shell::Call&);
// Runs as a task of its own on the run time; its outcome is the reply. The handle and the call
// stay alive until the task ends.
using AsTask = runtime::Awaitable<shell::Outcome> (*)(AppState&, shell::App&, const shell::Call&);

struct Command {
  std::string_view name;
  std::variant<AtOnce, AsTask> handler;  // its type says how the command runs
};

std::span<const Command> commands();

// Runs the command the call names (matched exactly) and returns true; false for any other name,
// which the shell then answers as not found.
bool invoke_handler(AppState& state, shell::App& app, shell::Call& call);

}  // namespace korvel::main
