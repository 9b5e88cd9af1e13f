// The agents, deployments and teams commands of the real program against the
// fake service: output bytes, the requests' bytes, and every kind of failure.
#include "settings/build_settings.h"
#include "support/service_fixture.h"

namespace {

using orveltest::kServiceKey;

// kState is the service data for this fixture, and the tests below depend on its particular
// entries. team_b has no name, so its Name field prints empty. team_empty owns no agents or
// deployments, so its tables show only a header. agent_noname has no name and created_at 0.
// agent_evil carries control characters. Wintermute's sysinfo holds nested, empty, HTML-like and
// extreme-number values for the JSON printer.
const char* kState = R"JSON({
  "teams": [
    {"id": "team_alpha", "name": "Alpha Ops", "role": "owner", "is_suspended": false, "created_at": 1700000000, "object": "team"},
    {"id": "team_b", "role": "member", "is_suspended": true, "created_at": 1700000001, "object": "team"},
    {"id": "team_empty", "name": "Nobody", "role": "admin", "is_suspended": false, "created_at": 1700000002, "object": "team"}
  ],
  "agents": [
    {"id": "agent_wintermute", "team": "team_alpha", "name": "/chiba-city/wintermute", "status": "online",
     "created_at": 1709647629, "status_updated_at": 1720000000, "object": "agent",
     "sysinfo": {"hostname": "wintermute", "ram_gb": 16.0, "tiny": 1e-7, "huge": 1e21,
                 "disks": [{"name": "C:", "healthy": true}], "empty": {}, "tags": [], "html": "<a&b>"},
     "notes": {"owner": "case"}},
    {"id": "agent_noname", "team": "team_alpha", "status": "offline", "created_at": 0, "object": "agent"},
    {"id": "agent_neuromancer", "team": "team_alpha", "name": "/chiba-city/neuromancer", "status": "online",
     "created_at": 1709647629, "object": "agent"},
    {"id": "agent_evil", "team": "team_b", "name": "/x/\u001b]0;owned\u0007\tname\u009b", "status": "on\nline",
     "created_at": 0, "object": "agent", "sysinfo": {"k": "\u009b\u007f"}}
  ],
  "deployments": [
    {"id": "dep_1000000000000000000000", "team": "team_alpha", "name_prefix": "/chiba-city/", "naming_policy": "generated",
     "num_uses": 3, "created_at": 1709647629, "object": "deployment", "agent_settings": {"consent_policy": "ask"}},
    {"id": "dep_short", "team": "team_alpha", "name_prefix": "/", "naming_policy": "use_hostname",
     "num_uses": 0, "created_at": 1709647629, "object": "deployment", "agent_settings": {}}
  ]
})JSON";

// Fixture for the real orvel commands. ok() and fails() run one command each and check its exit
// status, output streams and recorded requests. Later assertions read the request that ok() kept
// in m_last.
class Data : public orveltest::ServiceTest {
protected:
    // Overrides the ServiceTest hook, so every test in this fixture runs against kState.
    std::string state() override { return kState; }

    // Runs the command, expects success and exactly one request; returns
    // the output.
    std::string ok(const std::vector<std::string>& args) {
        // Clearing first makes the count below see only this command's requests. Without it,
        // requests from earlier commands in the same test would pile up and the size check would
        // fail.
        service().clearRequests();
        auto r = orvel(args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto requests = service().requests();
        // Each command here must make exactly one request. The last one is kept for the method,
        // target and body checks that follow the call.
        EXPECT_EQ(requests.size(), 1u);
        if (!requests.empty()) {
            m_last = requests.back();
            EXPECT_EQ(m_last.header("x-api-key").value_or("<none>"), kServiceKey);
        }
        return r.out;
    }

    // Runs the command and expects it to fail with the error line given.
    void fails(const std::vector<std::string>& args, const std::string& errorLine) {
        auto r = orvel(args);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, "");
        // Only the first line of stderr is compared. If stderr has no newline, find returns npos,
        // npos + 1 wraps to 0, substr gives "", and the check fails.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Error: " + errorLine + "\n") << r.err;
        // The error line must be followed by the command's usage text.
        EXPECT_NE(r.err.find("\nUsage:\n"), std::string::npos);
    }

    // Returns the path and query of the last request kept by ok(). fails() never updates m_last,
    // so after a failure this still shows the previous successful request.
    std::string target() const { return m_last.target; }

    hvtest::RecordedRequest m_last;
};

// Each column is as wide as its longest cell plus two spaces. Example: "team_alpha" is 10
// characters, so the ID column is 12 wide and "ID" is followed by 10 spaces. With no --limit
// given, limit=10 is sent.
TEST_F(Data, TeamsList) {
    EXPECT_EQ(ok({"teams", "list"}),
              "ID          NAME       ROLE\n"
              "team_alpha  Alpha Ops  owner\n"
              "team_b                 member\n"
              "team_empty  Nobody     admin\n");
    EXPECT_EQ(m_last.method, "GET");
    EXPECT_EQ(target(), "/v1/teams?limit=10");
    EXPECT_EQ(m_last.body, "");
    // A limit of 0 drops the parameter altogether. Extra positional words are accepted without
    // error.
    ok({"teams", "list", "--limit", "0", "ignored", "words"});
    EXPECT_EQ(target(), "/v1/teams");
    // After team_alpha only team_b is left. The columns shrink to fit it: the ID column becomes 6
    // + 2 = 8 wide.
    EXPECT_EQ(ok({"teams", "list", "--limit=1", "--starting-after", "team_alpha"}),
              "ID      NAME  ROLE\nteam_b        member\n");
    EXPECT_EQ(target(), "/v1/teams?limit=1&starting_after=team_alpha");
    // A negative limit and an empty --starting-after= both leave the query string empty.
    ok({"teams", "list", "--limit", "-5", "--starting-after="});
    EXPECT_EQ(target(), "/v1/teams");
}

// Labels are padded to a 13-character column. A team without a name prints an empty value, and
// is_suspended prints as true or false.
TEST_F(Data, TeamsGet) {
    EXPECT_EQ(ok({"teams", "get", "team_alpha"}),
              "ID:          team_alpha\nName:        Alpha Ops\nRole:        owner\nSuspended:   false\n");
    EXPECT_EQ(target(), "/v1/teams/team_alpha");
    EXPECT_EQ(ok({"teams", "get", "team_b"}),
              "ID:          team_b\nName:        \nRole:        member\nSuspended:   true\n");
}

TEST_F(Data, AgentsListAndSearch) {
    EXPECT_EQ(ok({"agents", "list", "--team", "team_alpha"}),
              "ID                 NAME                     STATUS\n"
              "agent_wintermute   /chiba-city/wintermute   online\n"
              "agent_noname                                offline\n"
              "agent_neuromancer  /chiba-city/neuromancer  online\n");
    // Query parameters appear in key order: limit, starting_after, team.
    EXPECT_EQ(target(), "/v1/agents?limit=10&team=team_alpha");
    EXPECT_EQ(ok({"agents", "list", "--team", "team_alpha", "--limit", "1", "--starting-after", "agent_noname"}),
              "ID                 NAME                     STATUS\n"
              "agent_neuromancer  /chiba-city/neuromancer  online\n");
    EXPECT_EQ(target(), "/v1/agents?limit=1&starting_after=agent_noname&team=team_alpha");
    EXPECT_EQ(ok({"agents", "list", "--team", "team_empty", "--limit", "0"}), "ID  NAME  STATUS\n");
    EXPECT_EQ(target(), "/v1/agents?team=team_empty");

    // search sends no limit. The expected row shows that "NEURO" matches neuromancer regardless of
    // letter case.
    EXPECT_EQ(ok({"agents", "search", "--query", "NEURO", "--team", "team_alpha"}),
              "ID                 NAME                     STATUS\n"
              "agent_neuromancer  /chiba-city/neuromancer  online\n");
    EXPECT_EQ(target(), "/v1/agents/search?query=NEURO&team=team_alpha");
    ok({"agents", "search", "--team", "team_alpha", "--query", "a b&c"});
    // The query is form-encoded: the space becomes '+' and '&' becomes %26.
    EXPECT_EQ(target(), "/v1/agents/search?query=a+b%26c&team=team_alpha");
}

TEST_F(Data, AgentsGet) {
    EXPECT_EQ(ok({"agents", "get", "agent_wintermute"}),
              "ID:       agent_wintermute\n"
              "Name:     /chiba-city/wintermute\n"
              "Status:   online\n"
              "Created:  2024-03-05T14:07:09Z\n"
              "Last seen: 2024-07-03T09:46:40Z\n"
              "Sysinfo:  {\n"
              "            \"disks\": [\n"
              "              {\n"
              "                \"healthy\": true,\n"
              "                \"name\": \"C:\"\n"
              "              }\n"
              "            ],\n"
              "            \"empty\": {},\n"
              "            \"hostname\": \"wintermute\",\n"
              "            \"html\": \"\\u003ca\\u0026b\\u003e\",\n"
              "            \"huge\": 1e+21,\n"
              "            \"ram_gb\": 16,\n"
              "            \"tags\": [],\n"
              "            \"tiny\": 1e-7\n"
              "          }\n"
              "Notes:    {\n"
              "            \"owner\": \"case\"\n"
              "          }\n");
    EXPECT_EQ(target(), "/v1/agents/agent_wintermute");
    // This agent has no status_updated_at, sysinfo or notes, so those lines are left out.
    // created_at 0 prints as the epoch.
    EXPECT_EQ(ok({"agents", "get", "agent_noname"}),
              "ID:       agent_noname\nName:     \nStatus:   offline\nCreated:  1970-01-01T00:00:00Z\n");
    // The third argument is a time-zone rule, and times then carry the local offset. March gives
    // +01:00, so 14:07:09Z becomes 15:07:09+01:00. July falls in summer time, so it gets +02:00.
    auto r = orvel({"agents", "get", "agent_wintermute"}, "", "CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_NE(r.out.find("Created:  2024-03-05T15:07:09+01:00\nLast seen: 2024-07-03T11:46:40+02:00\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Data, ServiceTextIsPrintedWithVisibleControlCharacters) {
    EXPECT_EQ(ok({"agents", "list", "--team", "team_b"}),
              "ID          NAME                             STATUS\n"
              "agent_evil  /x/\\x1b]0;owned\\x07\\tname\\u009b  on\\nline\n");
    EXPECT_EQ(ok({"agents", "get", "agent_evil"}),
              "ID:       agent_evil\nName:     /x/\\x1b]0;owned\\x07\\tname\\u009b\nStatus:   on\\nline\n"
              "Created:  1970-01-01T00:00:00Z\nSysinfo:  {\n            \"k\": \"\\u009b\\x7f\"\n          }\n");
}

TEST_F(Data, AgentsMoveMoveDirDelete) {
    // move is a POST with a JSON body and a JSON content type. It also gives agent_noname the name
    // /the-sprawl/new, which the second move-dir below relies on.
    EXPECT_EQ(ok({"agents", "move", "agent_noname", "--name", "/the-sprawl/new"}),
              "Moved agent_noname to /the-sprawl/new\n");
    EXPECT_EQ(m_last.method, "POST");
    EXPECT_EQ(target(), "/v1/agents/agent_noname/move");
    EXPECT_EQ(m_last.body, "{\"name\":\"/the-sprawl/new\"}");
    EXPECT_EQ(m_last.header("Content-Type").value_or(""), "application/json");

    // The body keys are sorted. Only wintermute and neuromancer are under /chiba-city/, since
    // agent_noname was moved away just before, so the count is 2.
    EXPECT_EQ(ok({"agents", "move-dir", "--team", "team_alpha", "--current-dir", "/chiba-city/", "--new-dir",
                  "/freeside/"}),
              "Moved 2 agents from /chiba-city/ to /freeside/\n");
    EXPECT_EQ(target(), "/v1/agents/move_dir");
    EXPECT_EQ(m_last.body, "{\"current_dir\":\"/chiba-city/\",\"new_dir\":\"/freeside/\",\"team\":\"team_alpha\"}");
    // Only agent_noname, moved earlier in this test, is under /the-sprawl/. The word "agents" is
    // not made singular for a count of 1.
    EXPECT_EQ(ok({"agents", "move-dir", "--team", "team_alpha", "--current-dir", "/the-sprawl/", "--new-dir", "/a/"}),
              "Moved 1 agents from /the-sprawl/ to /a/\n");

    // delete is a DELETE with an empty body.
    EXPECT_EQ(ok({"agents", "delete", "agent_neuromancer"}), "Deleted agent_neuromancer\n");
    EXPECT_EQ(m_last.method, "DELETE");
    EXPECT_EQ(target(), "/v1/agents/agent_neuromancer");
    EXPECT_EQ(m_last.body, "");
}

TEST_F(Data, Deployments) {
    const std::string base = orvelcli::agentDownloadBaseURL();
    // USES prints num_uses. team_empty gives a header-only table.
    EXPECT_EQ(ok({"deployments", "list", "--team", "team_alpha"}),
              "ID                          NAME PREFIX   NAMING POLICY  USES\n"
              "dep_1000000000000000000000  /chiba-city/  generated      3\n"
              "dep_short                   /             use_hostname   0\n");
    EXPECT_EQ(target(), "/v1/deployments?limit=10&team=team_alpha");
    EXPECT_EQ(ok({"deployments", "list", "--team", "team_empty"}), "ID  NAME PREFIX  NAMING POLICY  USES\n");

    // Consent Policy appears only when agent_settings has consent_policy. The download links are
    // the deployment base URL, then the id's encoded form, then ?win or ?mac.
    EXPECT_EQ(ok({"deployments", "get", "dep_1000000000000000000000"}),
              "ID:              dep_1000000000000000000000\n"
              "Path:            /chiba-city/\n"
              "Naming Policy:   generated\n"
              "Uses:            3\n"
              "Consent Policy:  ask\n"
              "Download (Win):  " + base + "/54KmpQvbYqKzyu8n5fhe9V?win\n"
              "Download (Mac):  " + base + "/54KmpQvbYqKzyu8n5fhe9V?mac\n");
    // The expected output has no Download lines for this id, which is not 22 characters after
    // "dep_".
    EXPECT_EQ(ok({"deployments", "get", "dep_short"}),
              "ID:              dep_short\nPath:            /\nNaming Policy:   use_hostname\nUses:            0\n");

    // create with only --team sends the path "/" and naming_policy "generated", with no
    // agent_settings key.
    const std::string created = ok({"deployments", "create", "--team", "team_alpha"});
    EXPECT_EQ(m_last.method, "POST");
    EXPECT_EQ(target(), "/v1/deployments");
    EXPECT_EQ(m_last.body, "{\"name_prefix\":\"/\",\"naming_policy\":\"generated\",\"team\":\"team_alpha\"}");
    // The label column is 17 characters wide ("ID:" plus 14 spaces), so the id runs from offset 17
    // to the first newline. It must be 26 characters: "dep_" plus 22.
    const std::string id = created.substr(17, created.find('\n') - 17);
    ASSERT_EQ(id.size(), 26u) << created;
    // Create output leaves out Uses and Consent Policy when no consent policy was given.
    EXPECT_EQ(created.find("Uses:"), std::string::npos);
    EXPECT_EQ(created.find("Consent"), std::string::npos);
    EXPECT_NE(created.find("\nDownload (Win):  " + base + "/"), std::string::npos) << created;

    // --consent-policy adds an agent_settings object. Because keys are sorted, it comes first in
    // the body.
    const std::string withPolicy = ok({"deployments", "create", "--team", "team_alpha", "--path", "/the-sprawl/",
                                       "--naming-policy", "use_hostname", "--consent-policy", "dont_ask"});
    EXPECT_EQ(m_last.body,
              "{\"agent_settings\":{\"consent_policy\":\"dont_ask\"},\"name_prefix\":\"/the-sprawl/\","
              "\"naming_policy\":\"use_hostname\",\"team\":\"team_alpha\"}");
    EXPECT_NE(withPolicy.find("\nPath:            /the-sprawl/\nNaming Policy:   use_hostname\n"
                              "Consent Policy:  dont_ask\nDownload (Win):  "),
              std::string::npos)
        << withPolicy;

    // Deletes the deployment created above, reusing the id taken from its output.
    EXPECT_EQ(ok({"deployments", "delete", id}), "Deleted " + id + "\n");
    EXPECT_EQ(m_last.method, "DELETE");
    EXPECT_EQ(target(), "/v1/deployments/" + id);
}

// Each spelling differs from "ask" or "dont_ask" only by case, a hyphen or a leading space, and
// each one is rejected before any request is sent.
TEST_F(Data, InvalidConsentPolicySendsNothing) {
    for (const char* policy : {"Ask", "dont-ask", " ask"}) {
        service().clearRequests();
        fails({"deployments", "create", "--team", "team_alpha", "--consent-policy", policy},
              std::string("invalid consent-policy \"") + policy + "\": must be ask or dont_ask");
        EXPECT_TRUE(service().requests().empty());
    }
}

TEST_F(Data, ServiceErrors) {
    // Service error bodies are quoted as they are, after the HTTP status.
    fails({"agents", "get", "agent_missing"},
          "API error (HTTP 404): {\"error\":{\"message\":\"no such agent: agent_missing\",\"type\":\"not_found_error\"}}");
    // An empty --team is still sent as "team=". Since fails() does not set m_last, the check below
    // reads the request list directly.
    fails({"agents", "list", "--team", ""},
          "API error (HTTP 404): {\"error\":{\"message\":\"no such team: \",\"type\":\"not_found_error\"}}");
    EXPECT_EQ(service().requests().back().target, "/v1/agents?limit=10&team=");

    // A non-JSON answer is reported by its content type and body length.
    // "<html>maintenance</html>" is 6 + 11 + 7 = 24 bytes.
    hvtest::ScriptedAnswer html;
    html.path = "/v1/teams";
    html.contentType = "text/html; charset=utf-8";
    html.body = "<html>maintenance</html>";
    service().script(html);
    fails({"teams", "list"}, "unexpected response (content-type: text/html; charset=utf-8, length: 24)");

    hvtest::ScriptedAnswer none;
    none.path = "/v1/teams/team_alpha";
    // With no content type, nothing follows "content-type: ". "plain" gives length 5.
    none.contentType = std::nullopt;
    none.body = "plain";
    service().script(none);
    fails({"teams", "get", "team_alpha"}, "unexpected response (content-type: , length: 5)");

    // A truncated JSON body gives a request failure, and only the start of that message is
    // checked.
    hvtest::ScriptedAnswer broken;
    broken.path = "/v1/teams";
    broken.body = "{\"data\": [";
    service().script(broken);
    auto r = orvel({"teams", "list"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("Error: API request failed: ", 0), 0u) << r.err;

    // The error body of a 500 is shown with its ESC byte escaped as \x1b.
    hvtest::ScriptedAnswer failing;
    failing.path = "/v1/deployments/dep_x";
    failing.status = 500;
    failing.contentType = "text/plain";
    failing.body = "boom\x1b[2J";
    service().script(failing);
    fails({"deployments", "get", "dep_x"}, "API error (HTTP 500): boom\\x1b[2J");

    // A config with a different key makes the service answer 401.
    writeConfig("{\"secret_key\": \"sk_wrong\"}");
    fails({"teams", "list"},
          "API error (HTTP 401): {\"error\":{\"message\":\"invalid API key\",\"type\":\"authentication_error\"}}");
}

TEST_F(Data, TransportFailure) {
    // With forwarding stopped the request cannot complete. stdout stays empty, and the usage for
    // teams list still follows the error.
    stopForwarding();
    auto r = orvel({"teams", "list"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: API request failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nUsage:\n  orvel teams list [flags]\n"), std::string::npos);
}

}  // namespace
