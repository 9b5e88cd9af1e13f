// The root command and the registration of the whole command tree.
#pragma once

#include <memory>

#include "cli/command.h"

namespace orvelcli::cmd {

// The root command with every group registered, in the tree's order:
// agents, auth, deployments, vt, native-test, skill, teams. The caller sets
// the version text.
std::unique_ptr<Command> newRootCommand();

}  // namespace orvelcli::cmd
