/*
 * Registers the teams command group with its list and get subcommands, each made by serviceCommand
 * so that the configuration is loaded before it runs. Each run makes a client, sends one request
 * and passes the answer through checkAnswer, so failures carry the shared wording. On success it
 * prints the decoded body, with every text from the service passed through visible. list writes
 * tab-separated rows through a ColumnWriter, and get writes labelled lines.
 */
#include "cmd/teams.h"

#include "service/service.h"
#include "text/columns.h"
#include "text/visible.h"

namespace orvelcli::cmd {

namespace {

Status runList(Command& cmd, const Args&) {
    orvelapi::ListTeamsParams params;
    // The limit is sent only when positive. The flag defaults to 10, so a zero or negative value
    // leaves the parameter unset and the service picks the page size.
    if (cmd.intFlag("limit") > 0) params.Limit = cmd.intFlag("limit");
    // An empty cursor asks for the first page.
    if (!cmd.textFlag("starting-after").empty()) params.StartingAfter = cmd.textFlag("starting-after");
    auto client = newClient();
    if (!client) return client.error;
    auto list = checkAnswer(client.value->ListTeamsWithResponse(background(), &params));
    if (!list) return list.error;
    ColumnWriter w(cmd.out());
    w.write("ID\tNAME\tROLE\n");
    for (const auto& t : list.value->Data) {
        // A team without a name prints an empty NAME column instead of failing.
        w.write(visible(t.Id) + "\t" + visible(t.Name.value_or("")) + "\t" + visible(t.Role) + "\n");
    }
    // Flush after the last row, so that the writer emits the whole table.
    w.flush();
    return std::nullopt;
}

Status runGet(Command& cmd, const Args& args) {
    auto client = newClient();
    if (!client) return client.error;
    // args[0] always exists here, because the command's rule is ArgRule::exactly(1).
    auto team = checkAnswer(client.value->GetTeamWithResponse(background(), args[0]));
    if (!team) return team.error;
    std::ostream& out = cmd.out();
    out << "ID:          " << visible(team.value->Id) << "\n";
    out << "Name:        " << visible(team.value->Name.value_or("")) << "\n";
    out << "Role:        " << visible(team.value->Role) << "\n";
    out << "Suspended:   " << (team.value->IsSuspended ? "true" : "false") << "\n";
    return std::nullopt;
}

}  // namespace

void addTeamsCommand(Command& root) {
    auto teams = std::make_unique<Command>("teams", "Manage teams");
    // ArgRule::any() accepts extra positional arguments, and runList ignores them.
    auto list = serviceCommand("list", "List teams", ArgRule::any(), runList);
    list->addIntFlag("limit", 10, "max number of teams to return");
    list->addTextFlag("starting-after", "", "cursor for pagination (pass last ID from previous page)");
    teams->addCommand(std::move(list));
    teams->addCommand(serviceCommand("get <id>", "Get a team by ID", ArgRule::exactly(1), runGet));
    root.addCommand(std::move(teams));
}

}  // namespace orvelcli::cmd
