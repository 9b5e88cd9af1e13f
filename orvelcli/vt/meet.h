// The vt command: a virtual terminal on a remote agent.
#pragma once

#include "cli/command.h"

namespace orvelcli::cmd {

// Registers "vt <agent-id> [command...]" with its flags --cols and --rows,
// at least one argument and the configuration as pre-run hook.
void addVtCommand(Command& root);

// The run function of vt: args[0] is the agent id, the rest the command words.
Status runMeet(Command& cmd, const Args& args);

}  // namespace orvelcli::cmd
