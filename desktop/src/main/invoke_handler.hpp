// The page command dispatcher: picks one of the fourteen commands by name, reads its arguments by
// key, and runs its body at once on the main thread or as a task on the run time.
#pragma once

#include "main/commands.hpp"
#include "shell/app.hpp"

namespace korvel::main {

// False for a name that is not one of the fourteen (the shell then answers "not found").
bool invoke_handler(shell::App& app, shell::Call& call);

// The same with an explicit body table (tests).
bool dispatch(shell::App& app, shell::Call& call, const CommandBodies& table);

}  // namespace korvel::main
