// The native-test command: whether the session library was found and works.
#pragma once

#include "cli/command.h"

namespace orvelcli::cmd {

void addNativeTestCommand(Command& root);

Status runNativeTest(Command& cmd, const Args& args);

}  // namespace orvelcli::cmd
