#include "cmd/root.h"

#include "cmd/agents.h"
#include "cmd/auth.h"
#include "cmd/deployments.h"
#include "cmd/native_test_cmd.h"
#include "cmd/skill.h"
#include "cmd/teams.h"
#include "vt/meet.h"

namespace orvelcli::cmd {

std::unique_ptr<Command> newRootCommand() {
    auto root = std::make_unique<Command>("orvel", "Orvel CLI — manage teams and agents via the Orvel API");
    addAgentsCommand(*root);
    addAuthCommand(*root);
    addDeploymentsCommand(*root);
    addVtCommand(*root);
    addNativeTestCommand(*root);
    addSkillCommand(*root);
    addTeamsCommand(*root);
    return root;
}

}  // namespace orvelcli::cmd
