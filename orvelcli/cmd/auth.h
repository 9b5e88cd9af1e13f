// The auth command: reads the secret key, checks it with the service and
// stores it in the configuration file.
#pragma once

#include "cli/command.h"

namespace orvelcli::cmd {

void addAuthCommand(Command& root);

}  // namespace orvelcli::cmd
