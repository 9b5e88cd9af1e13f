// The teams command group: list and get.
#pragma once

#include "cli/command.h"

namespace orvelcli::cmd {

void addTeamsCommand(Command& root);

}  // namespace orvelcli::cmd
