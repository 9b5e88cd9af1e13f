#include "teams.h"

#include "cmd/service.h"

namespace orvelcli::cmd {

namespace {

Status notYet(Command&, const Args&) { return Error{"not implemented in this build"}; }

}  // namespace

void addTeamsCommand(Command& root) {
    auto teams = std::make_unique<Command>("teams", "Manage teams");
    auto list = serviceCommand("list", "List teams", ArgRule::any(), notYet);
    list->addIntFlag("limit", 10, "max number of teams to return");
    list->addTextFlag("starting-after", "", "cursor for pagination (pass last ID from previous page)");
    teams->addCommand(std::move(list));
    teams->addCommand(serviceCommand("get <id>", "Get a team by ID", ArgRule::exactly(1), notYet));
    root.addCommand(std::move(teams));
}

}  // namespace orvelcli::cmd
