#include "agents.h"

#include "cmd/service.h"

namespace orvelcli::cmd {

namespace {

Status notYet(Command&, const Args&) { return Error{"not implemented in this build"}; }

}  // namespace

void addAgentsCommand(Command& root) {
    auto agents = std::make_unique<Command>("agents", "Manage agents");

    auto list = serviceCommand("list", "List agents in a team", ArgRule::any(), notYet);
    list->addTextFlag("team", "", "team ID (required)", Required::Yes);
    list->addIntFlag("limit", 10, "max number of agents to return");
    list->addTextFlag("starting-after", "", "cursor for pagination (pass last ID from previous page)");
    agents->addCommand(std::move(list));

    agents->addCommand(serviceCommand("get <id>", "Get an agent by ID", ArgRule::exactly(1), notYet));

    auto search = serviceCommand("search", "Search agents by name", ArgRule::any(), notYet);
    search->addTextFlag("team", "", "team ID (required)", Required::Yes);
    search->addTextFlag("query", "", "search query (required)", Required::Yes);
    agents->addCommand(std::move(search));

    auto move = serviceCommand("move <id>", "Move an agent to a new path", ArgRule::exactly(1), notYet);
    move->addTextFlag("name", "", "new agent path (required, must start with /)", Required::Yes);
    agents->addCommand(std::move(move));

    auto moveDir = serviceCommand("move-dir", "Move all agents under a directory prefix to a new prefix",
                                  ArgRule::any(), notYet);
    moveDir->addTextFlag("team", "", "team ID (required)", Required::Yes);
    moveDir->addTextFlag("current-dir", "", "current directory prefix (required, must start and end with /)",
                         Required::Yes);
    moveDir->addTextFlag("new-dir", "", "new directory prefix (required, must start and end with /)", Required::Yes);
    agents->addCommand(std::move(moveDir));

    agents->addCommand(serviceCommand("delete <id>", "Delete an agent", ArgRule::exactly(1), notYet));
    root.addCommand(std::move(agents));
}

}  // namespace orvelcli::cmd
