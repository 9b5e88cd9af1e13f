// The agents command group: list, get, search, move, move-dir, delete.
#pragma once

#include "cli/command.h"

namespace orvelcli::cmd {

void addAgentsCommand(Command& root);

}  // namespace orvelcli::cmd
