/*
 * Defines the "agents" command group and the handlers its subcommands run against the remote
 * service. Each handler reads its flags or positional id, creates a client with newClient, sends
 * one request and passes the response through checkAnswer. The first error from either step is
 * returned unchanged. Results are printed either as an aligned ID/NAME/STATUS table or as labelled
 * lines, with server strings passed through visible. addAgentsCommand wires the handlers into
 * serviceCommand entries with their argument rules and required flags.
 */
#include "cmd/agents.h"

#include "service/service.h"
#include "text/columns.h"
#include "text/timestamp.h"
#include "text/visible.h"

namespace orvelcli::cmd {

namespace {

// Values of a labelled-line block start after ten columns; so do the further
// lines of an indented JSON value.
constexpr const char* kJsonPrefix = "          ";

// Shared by list and search: writes a header row and one row per tuple, with cells separated by
// tabs for ColumnWriter to align.
void printAgentTable(Command& cmd, const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
    ColumnWriter w(cmd.out());
    w.write("ID\tNAME\tSTATUS\n");
    for (const auto& [id, name, status] : rows) w.write(visible(id) + "\t" + visible(name) + "\t" + visible(status) + "\n");
    w.flush();
}

Status runList(Command& cmd, const Args&) {
    orvelapi::ListAgentsParams params;
    params.Team = cmd.textFlag("team");
    // A limit of zero or below leaves Limit unset; the flag's default of 10 is sent as is.
    if (cmd.intFlag("limit") > 0) params.Limit = cmd.intFlag("limit");
    // An empty cursor flag leaves StartingAfter unset.
    if (!cmd.textFlag("starting-after").empty()) params.StartingAfter = cmd.textFlag("starting-after");
    auto client = newClient();
    if (!client) return client.error;
    auto list = checkAnswer(client.value->ListAgentsWithResponse(background(), &params));
    if (!list) return list.error;
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    // An agent without a name gets an empty NAME cell.
    for (const auto& a : list.value->Data) rows.emplace_back(a.Id, a.Name.value_or(""), a.Status);
    printAgentTable(cmd, rows);
    return std::nullopt;
}

// Prints `label`, then the object as JSON indented with two spaces. Later lines start with
// kJsonPrefix, ten spaces, which matches the width of every label passed here, such as "Notes:
// ".
void printJsonLine(std::ostream& out, const char* label, const orvelapi::JsonObject& object) {
    auto text = orvelapi::toIndentedJson(orvelapi::JsonValue(object), kJsonPrefix, "  ");
    // A value JSON cannot carry leaves the line out.
    if (!text) return;
    // Its line feeds are the layout's own (the writer escapes those inside
    // strings); every line is shown with control characters made visible.
    out << label;
    const std::string& json = *text.value;
    // Splits the JSON at each line feed. For the last piece, nl is npos, so substr takes the rest
    // and the loop ends after printing it; "{\n  \"a\": 1\n}" prints three lines.
    for (std::size_t start = 0;;) {
        const std::size_t nl = json.find('\n', start);
        out << visible(std::string_view(json).substr(start, nl - start)) << "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

Status runGet(Command& cmd, const Args& args) {
    auto client = newClient();
    if (!client) return client.error;
    // Relies on args[0], which get's ArgRule::exactly(1) registration is there to provide.
    auto agent = checkAnswer(client.value->GetAgentWithResponse(background(), args[0]));
    if (!agent) return agent.error;
    const orvelapi::Agent& a = *agent.value;
    std::ostream& out = cmd.out();
    out << "ID:       " << visible(a.Id) << "\n";
    out << "Name:     " << visible(a.Name.value_or("")) << "\n";
    out << "Status:   " << visible(a.Status) << "\n";
    out << "Created:  " << formatTimestamp(a.CreatedAt) << "\n";
    // Optional fields print a line only when present, so the block's length varies from agent to
    // agent.
    if (a.StatusUpdatedAt) out << "Last seen: " << formatTimestamp(*a.StatusUpdatedAt) << "\n";
    if (a.Sysinfo) printJsonLine(out, "Sysinfo:  ", *a.Sysinfo);
    if (a.Notes) printJsonLine(out, "Notes:    ", *a.Notes);
    return std::nullopt;
}

Status runSearch(Command& cmd, const Args&) {
    orvelapi::SearchAgentsParams params;
    params.Team = cmd.textFlag("team");
    params.Query = cmd.textFlag("query");
    auto client = newClient();
    if (!client) return client.error;
    auto hits = checkAnswer(client.value->SearchAgentsWithResponse(background(), &params));
    if (!hits) return hits.error;
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    for (const auto& h : hits.value->Data) rows.emplace_back(h.Id, h.Name, h.Status);
    printAgentTable(cmd, rows);
    return std::nullopt;
}

Status runMove(Command& cmd, const Args& args) {
    orvelapi::MoveAgentRequest body;
    body.Name = cmd.textFlag("name");
    auto client = newClient();
    if (!client) return client.error;
    auto agent = checkAnswer(client.value->MoveAgentWithResponse(background(), args[0], body));
    if (!agent) return agent.error;
    // The id and new name printed come from the server's response, not from the --name flag.
    cmd.out() << "Moved " << visible(agent.value->Id) << " to " << visible(agent.value->Name.value_or("")) << "\n";
    return std::nullopt;
}

Status runMoveDir(Command& cmd, const Args&) {
    orvelapi::MoveDirRequest body;
    body.CurrentDir = cmd.textFlag("current-dir");
    body.NewDir = cmd.textFlag("new-dir");
    body.Team = cmd.textFlag("team");
    auto client = newClient();
    if (!client) return client.error;
    auto result = checkAnswer(client.value->MoveDirWithResponse(background(), body));
    if (!result) return result.error;
    // The count comes from the response, while the directories printed are the flag values that
    // were sent.
    cmd.out() << "Moved " << result.value->AgentsMoved << " agents from " << body.CurrentDir << " to " << body.NewDir
              << "\n";
    return std::nullopt;
}

Status runDelete(Command& cmd, const Args& args) {
    auto client = newClient();
    if (!client) return client.error;
    auto deleted = checkAnswer(client.value->DeleteAgentWithResponse(background(), args[0]));
    if (!deleted) return deleted.error;
    cmd.out() << "Deleted " << visible(deleted.value->Id) << "\n";
    return std::nullopt;
}

}  // namespace

void addAgentsCommand(Command& root) {
    auto agents = std::make_unique<Command>("agents", "Manage agents");

    // ArgRule::any() lets list accept stray positional words, which runList ignores.
    auto list = serviceCommand("list", "List agents in a team", ArgRule::any(), runList);
    list->addTextFlag("team", "", "team ID (required)", Required::Yes);
    list->addIntFlag("limit", 10, "max number of agents to return");
    list->addTextFlag("starting-after", "", "cursor for pagination (pass last ID from previous page)");
    agents->addCommand(std::move(list));

    agents->addCommand(serviceCommand("get <id>", "Get an agent by ID", ArgRule::exactly(1), runGet));

    auto search = serviceCommand("search", "Search agents by name", ArgRule::any(), runSearch);
    search->addTextFlag("team", "", "team ID (required)", Required::Yes);
    search->addTextFlag("query", "", "search query (required)", Required::Yes);
    agents->addCommand(std::move(search));

    auto move = serviceCommand("move <id>", "Move an agent to a new path", ArgRule::exactly(1), runMove);
    move->addTextFlag("name", "", "new agent path (required, must start with /)", Required::Yes);
    agents->addCommand(std::move(move));

    // Like list and search, move-dir takes its parameters only from flags and ignores any
    // positional words.
    auto moveDir = serviceCommand("move-dir", "Move all agents under a directory prefix to a new prefix",
                                  ArgRule::any(), runMoveDir);
    moveDir->addTextFlag("team", "", "team ID (required)", Required::Yes);
    moveDir->addTextFlag("current-dir", "", "current directory prefix (required, must start and end with /)",
                         Required::Yes);
    moveDir->addTextFlag("new-dir", "", "new directory prefix (required, must start and end with /)", Required::Yes);
    agents->addCommand(std::move(moveDir));

    agents->addCommand(serviceCommand("delete <id>", "Delete an agent", ArgRule::exactly(1), runDelete));
    root.addCommand(std::move(agents));
}

}  // namespace orvelcli::cmd
