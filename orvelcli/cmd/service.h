// What every command that calls the service shares: its command record with
// the configuration as pre-run hook.
#pragma once

#include <memory>

#include "command.h"

namespace orvelcli::cmd {

// A command with the given use line, short text and argument rule, whose
// pre-run hook loads the configuration.
std::unique_ptr<Command> serviceCommand(const char* use, const char* shortText, ArgRule rule, CommandFn run);

}  // namespace orvelcli::cmd
