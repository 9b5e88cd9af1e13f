#include "service.h"

#include "cmd/config.h"

namespace orvelcli::cmd {

std::unique_ptr<Command> serviceCommand(const char* use, const char* shortText, ArgRule rule, CommandFn run) {
    auto cmd = std::make_unique<Command>(use, shortText);
    cmd->args = rule;
    cmd->preRun = loadConfigHook;
    cmd->run = std::move(run);
    return cmd;
}

}  // namespace orvelcli::cmd
