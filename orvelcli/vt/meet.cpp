// vt: set up one session of the library with an agent through the
// service's meeting, then hand it to interactive or one-command mode.
#include "vt/meet.h"

#include <unistd.h>

#include <future>
#include <memory>
#include <ostream>
#include <thread>

#include "binding/binding.h"
#include "service/service.h"
#include "text/visible.h"
#include "vt/meet_records.h"
#include "vt/meet_session.h"
#include "vt/terminal.h"

namespace orvelcli::cmd {

namespace {

using orvelapi::wrapError;

// Used only when a size flag is 0 and the window size of standard output cannot be read.
constexpr std::int64_t kFallbackCols = 80;
constexpr std::int64_t kFallbackRows = 40;

// What the relay thread hands back through its promise: the relays on success, otherwise an empty
// list with err set.
struct RelayResult {
    std::vector<orvelapi::Relay> relays;
    Status err;
};

// Logs a failure of a step and returns it with the step's words.
Error logged(native::Binding& lib, const std::string& logWords, const std::string& errorWords, const Error& cause) {
    // The log line carries only the cause's message under the tag, while the returned error wraps
    // the cause under errorWords, so log and user text can use different words.
    lib.Log("[orvelcli] " + logWords + ": " + cause.message);
    return wrapError(errorWords, cause);
}

// The two service calls of the set-up word their failures themselves and log
// the first two; a 200 answer without a decoded body is not logged.
const AnswerWords kRelayWords{
    [](const Error& cause) { return logged(native::binding(), "get relays failed", "get relays", cause); },
    [](int status, const std::string& body) {
        // The body passes through visible() for both the log and the message; for example, status
        // 503 gives "get relays (HTTP 503): " followed by the body.
        const std::string statusText = std::to_string(status);
        native::binding().Log("[orvelcli] get relays HTTP " + statusText + ": " + visible(body));
        return Error{"get relays (HTTP " + statusText + "): " + visible(body)};
    },
};

const AnswerWords kMeetingWords{
    [](const Error& cause) { return logged(native::binding(), "create meeting failed", "create meeting", cause); },
    [](int status, const std::string& body) {
        // Unlike the relay call, the user's message comes from parseMeetingError, which turns
        // known error types in the body into short messages.
        native::binding().Log("[orvelcli] create meeting HTTP " + std::to_string(status) + ": " + visible(body));
        return parseMeetingError(status, body);
    },
};

// Runs on a detached thread in runMeet; the agent id goes out as the Agent parameter, and on
// success the relay list is moved out of the decoded body.
RelayResult fetchRelays(orvelapi::ClientWithResponses& client, const std::string& agentId) {
    orvelapi::GetRelaysParams params;
    params.Agent = agentId;
    // By the time a failure arrives here, kRelayWords has already logged it and worded it.
    auto relays = checkAnswer(client.GetRelaysWithResponse(background(), &params), kRelayWords);
    if (!relays) return {{}, relays.error};
    return {std::move(relays.value->Data), std::nullopt};
}

// The size the meeting asks the agent's terminal to have: each flag that is
// 0 replaced by the window size of standard output, or 80 by 40.
WindowSize meetingSize(std::int64_t cols, std::int64_t rows) {
    // Example: cols 120 with rows 0 keeps 120 columns and takes only the rows from the measured
    // window, or 40 rows if the window cannot be read.
    WindowSize size{cols, rows};
    // With both flags given, standard output is not queried at all.
    if (cols != 0 && rows != 0) return size;
    const WindowSize measured = windowSize(STDOUT_FILENO).value_or(WindowSize{kFallbackCols, kFallbackRows});
    if (size.cols == 0) size.cols = measured.cols;
    if (size.rows == 0) size.rows = measured.rows;
    return size;
}

// Joins args from index `from` with single spaces; with no words after the agent id the result is
// empty, which selects interactive mode. Example: {"a1","ls","-l"} from 1 gives "ls -l".
std::string joinWords(const Args& args, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < args.size(); ++i) {
        if (i > from) text += ' ';
        text += args[i];
    }
    return text;
}

}  // namespace

void addVtCommand(Command& root) {
    auto vt = serviceCommand("vt <agent-id> [command...]", "Open a virtual terminal on a remote agent",
                             ArgRule::atLeast(1), runMeet);
    // A default of 0 stands for auto-detect, as meetingSize reads it.
    vt->addIntFlag("cols", 0, "terminal columns (default: auto-detect)");
    vt->addIntFlag("rows", 0, "terminal rows (default: auto-detect)");
    root.addCommand(std::move(vt));
}

Status runMeet(Command& cmd, const Args& args) {
    // Present because the command's rule requires at least one argument.
    const std::string agentId = args.at(0);
    const std::string commandText = joinWords(args, 1);

    native::Binding& lib = native::binding();
    // Checked before any other library call, so nothing is called on a library that failed to
    // load.
    if (lib.loadErr()) return wrapError("native library not available", *lib.loadErr());
    const WindowSize size = meetingSize(cmd.intFlag("cols"), cmd.intFlag("rows"));
    if (auto err = lib.Create()) return wrapError("failed to initialize native library", *err);
    auto allocated = lib.NewVirtualTerminal();
    if (!allocated) return wrapError("failed to allocate virtual terminal", *allocated.error);
    const std::int32_t idx = *allocated.value;
    // Created right after allocation, so every return below, error paths included, happens with
    // the slot in scope, and both modes receive this same slot.
    SessionSlot session(lib, idx);

    auto created = newClient();
    if (!created) return *created.error;
    // Shared so the detached relay thread keeps the client alive even when runMeet returns before
    // the thread finishes.
    const auto client = std::make_shared<orvelapi::ClientWithResponses>(std::move(*created.value));

    // Relays from the service and credentials from the library, fetched at
    // the same time; a fetcher whose result is not awaited still finishes.
    std::promise<RelayResult> relayPromise;
    auto relayFuture = relayPromise.get_future();
    std::thread([client, agentId, promise = std::move(relayPromise)]() mutable {
        promise.set_value(fetchRelays(*client, agentId));
    }).detach();
    std::promise<orvelapi::Result<native::KeyAndCertificate>> credPromise;
    auto credFuture = credPromise.get_future();
    std::thread([promise = std::move(credPromise)]() mutable {
        promise.set_value(native::binding().Credentials());
    }).detach();

    // Relays are awaited first; if they failed, the credentials future is dropped unawaited and
    // its thread still sets the promise.
    RelayResult relays = relayFuture.get();
    if (relays.err) return *relays.err;
    auto credentials = credFuture.get();
    if (!credentials) return *credentials.error;
    const native::KeyAndCertificate& own = *credentials.value;

    // Inputs are read only after the relay outputs are added; that one result feeds the request
    // here and relayEndpointsFor after the meeting.
    if (auto err = lib.AddRelayOutputs(idx, relayOutputsFor(relays.relays))) {
        return logged(lib, "add relay outputs failed", "failed to add relay outputs", *err);
    }
    auto inputs = lib.Inputs(idx);
    if (!inputs) return logged(lib, "get inputs failed", "failed to get inputs", *inputs.error);

    std::vector<orvelapi::RelayConn> relayConns = relayConnsFor(*inputs.value);
    MeetRequest request;
    request.CommanderCert = own.CertPem;
    request.ConnInputs = inputsToMeetConnInputs(*inputs.value);
    request.Width = size.cols;
    request.Height = size.rows;
    // Only relays that also appear among the library's relay connections are offered to the agent.
    request.RelayOutputs = filterRelayOutputs(relayConns, relays.relays);
    // Serialized to a JSON object because it travels as the Request member of the meeting body.
    auto requestObject = structToMap(request);
    if (!requestObject) return wrapError("marshal meet request", *requestObject.error);

    orvelapi::CreateMeetingRequest body;
    body.Agent = agentId;
    body.RelayConns = std::move(relayConns);
    body.Request = std::move(*requestObject.value);
    // Printed only in interactive mode, so one-command output holds only what the agent sends.
    if (commandText.empty()) cmd.out() << "Connecting to " << agentId << "...\n" << std::flush;

    auto meeting = checkAnswer(client->CreateMeetingWithResponse(background(), body), kMeetingWords);
    if (!meeting) return meeting.error;

    // An absent response reads as an empty reply.
    auto responseText = meeting.value->Response ? orvelapi::toJson(orvelapi::JsonValue(*meeting.value->Response))
                                                : orvelapi::Result<std::string>::ok("null");
    if (!responseText) return wrapError("marshal meeting response", *responseText.error);
    auto agent = readMeetAgentResponse(*responseText.value);
    if (!agent) return wrapError("parse agent response", *agent.error);
    if (agent.value->ConnInputs.empty()) {
        lib.Log("[orvelcli] agent returned no connection inputs");
        return Error{"agent returned no connection inputs"};
    }
    // Only the agent's first connection-input entry is used; any later ones are ignored.
    const MeetConnInputs& peer = agent.value->ConnInputs.front();

    // The library is driven in this order once the agent has answered: convert the relays with the
    // agent's round-trip times, start the stream with both certificates, then add the agent's
    // outputs.
    if (auto err = lib.ConvertRelays(idx, relayEndpointsFor(*inputs.value, peer))) {
        return logged(lib, "convert relays failed", "convert relays", *err);
    }
    if (auto err = lib.Stream(idx, own.CertPem, own.KeyPem, agent.value->AgentCert)) {
        return logged(lib, "start stream failed", "start stream", *err);
    }
    if (auto err = lib.AddPeerOutputs(idx, peer.InternalPort, peer.InternalIPv6s, agentExternals(peer))) {
        return logged(lib, "add agent outputs failed", "add agent outputs", *err);
    }

    // A non-empty command selects one-command mode; each mode finishes the session itself.
    if (!commandText.empty()) return runExec(session, commandText);
    return runInteractive(session);
}

}  // namespace orvelcli::cmd
