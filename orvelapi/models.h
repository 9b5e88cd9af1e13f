// The records the client exchanges with the service. Field names follow the
// service's data model; the JSON key of each field is given beside it, and
// the order of the fields is the order of the members when written.
//
// Presence: a plain field is required (always written; a missing member or
// null reads as its empty value). std::optional marks an optional field
// (absent: no member written; missing or null reads as absent) and, on a
// required list or free-form object of a request body, "never set" (written
// as null). Lists in answers are plain vectors: null or missing reads as none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvelapi/json_value.h"

namespace orvelapi {

// --- Enumerations: texts of their own. Any text reads and writes unchanged;
// the constants name the values the system knows.

using AgentSettingsConsentPolicy = std::string;
inline constexpr char AgentSettingsConsentPolicyAsk[] = "ask";
inline constexpr char AgentSettingsConsentPolicyDontAsk[] = "dont_ask";

using CreateDeploymentRequestNamingPolicy = std::string;
inline constexpr char CreateDeploymentRequestNamingPolicyGenerated[] = "generated";
inline constexpr char CreateDeploymentRequestNamingPolicyAskDuringInstallation[] = "ask_during_installation";
inline constexpr char CreateDeploymentRequestNamingPolicyUseHostname[] = "use_hostname";

using DeploymentNamingPolicy = std::string;
inline constexpr char DeploymentNamingPolicyGenerated[] = "generated";
inline constexpr char DeploymentNamingPolicyAskDuringInstallation[] = "ask_during_installation";
inline constexpr char DeploymentNamingPolicyUseHostname[] = "use_hostname";

using RelayType = std::string;
inline constexpr char RelayTypeTLSTUNNEL[] = "TLS_TUNNEL";

using RelayConnRelayType = std::string;
inline constexpr char RelayConnRelayTypeTLSTUNNEL[] = "TLS_TUNNEL";
inline constexpr char RelayConnRelayTypeUDPPROXY[] = "UDP_PROXY";

using ErrorErrorType = std::string;
inline constexpr char ErrorErrorTypeAgentBusyError[] = "agent_busy_error";
inline constexpr char ErrorErrorTypeAgentOfflineError[] = "agent_offline_error";
inline constexpr char ErrorErrorTypeAgentFeatureUnsupportedError[] = "agent_feature_unsupported_error";
inline constexpr char ErrorErrorTypeTeamSuspendedError[] = "team_suspended_error";

using AgentStatus = std::string;
using AgentSearchResultStatus = std::string;
using TeamRole = std::string;
using ListAgentsParamsExpand = std::string;

using AgentObject = std::string;
using AgentListObject = std::string;
using AgentSearchResultObject = std::string;
using AgentSearchResultListObject = std::string;
using DeletedAgentObject = std::string;
using DeletedDeploymentObject = std::string;
using DeploymentObject = std::string;
using DeploymentListObject = std::string;
using MeetingObject = std::string;
using MoveDirResultObject = std::string;
using RelayListObject = std::string;
using TeamObject = std::string;
using TeamListObject = std::string;

// --- Shared value records

struct Addr {
    std::string Ipv6;       // "ipv6": 16 address bytes in standard base64
    std::int64_t Port = 0;  // "port"

    friend bool operator==(const Addr&, const Addr&) = default;
};

struct AgentSettings {
    std::optional<AgentSettingsConsentPolicy> ConsentPolicy;  // "consent_policy"

    friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

// The service's error answer. (Named ServiceError here: Error is the
// client's own error value.)
struct ServiceError {
    struct Detail {
        std::string Message;  // "message"
        ErrorErrorType Type;  // "type"
    };
    Detail Error;  // "error"
};

// --- Request bodies

struct MoveAgentRequest {
    std::string Name;  // "name"
};

struct MoveDirRequest {
    std::string CurrentDir;  // "current_dir"
    std::string NewDir;      // "new_dir"
    std::string Team;        // "team"
};

struct CreateDeploymentRequest {
    std::optional<orvelapi::AgentSettings> AgentSettings;  // "agent_settings"
    std::string NamePrefix;                                // "name_prefix"
    CreateDeploymentRequestNamingPolicy NamingPolicy;      // "naming_policy"
    std::string Team;                                      // "team"
};

struct RelayConn {
    std::string ReflexiveIpv6;                               // "reflexive_ipv6"
    std::optional<std::vector<std::int64_t>> ReflexivePorts;  // "reflexive_ports" (never set: null)
    Addr RelayAddr;                                          // "relay_addr"
    RelayConnRelayType RelayType;                            // "relay_type"
};

struct CreateMeetingRequest {
    std::string Agent;                                 // "agent"
    std::optional<std::vector<RelayConn>> RelayConns;  // "relay_conns" (never set: null)
    std::optional<JsonObject> Request;                 // "request" (never set: null)
};

struct CreateApiKeyRequest {
    std::optional<std::string> Description;  // "description"
    std::string Name;                        // "name"
};

struct UpdateApiKeyRequest {
    std::optional<std::string> Description;  // "description"
    std::optional<std::string> Name;         // "name"
};

// --- Query parameter records (sent as query parameters, never as JSON). A
// required parameter is always sent, an optional one only when present.

struct ListAgentsParams {
    std::string Team;                                          // "team"
    std::optional<std::int64_t> Limit;                         // "limit"
    std::optional<std::string> StartingAfter;                  // "starting_after"
    std::optional<std::vector<ListAgentsParamsExpand>> Expand;  // "expand[]"
};

struct SearchAgentsParams {
    std::string Team;                   // "team"
    std::string Query;                  // "query"
    std::optional<std::int64_t> Limit;  // "limit"
};

struct ListDeploymentsParams {
    std::string Team;                          // "team"
    std::optional<std::int64_t> Limit;         // "limit"
    std::optional<std::string> StartingAfter;  // "starting_after"
};

struct ListTeamsParams {
    std::optional<std::int64_t> Limit;         // "limit"
    std::optional<std::string> StartingAfter;  // "starting_after"
};

struct GetRelaysParams {
    std::string Agent;  // "agent"
};

struct ListApiKeysParams {
    std::optional<std::int64_t> Limit;         // "limit"
    std::optional<std::string> StartingAfter;  // "starting_after"
};

// --- Answer records

struct Agent {
    std::int64_t CreatedAt = 0;                   // "created_at" (Unix seconds)
    std::string Id;                               // "id"
    std::optional<std::string> Name;              // "name"
    std::optional<JsonObject> Notes;              // "notes"
    AgentObject Object;                           // "object"
    AgentStatus Status;                           // "status"
    std::optional<std::int64_t> StatusUpdatedAt;  // "status_updated_at" (Unix seconds)
    std::optional<JsonObject> Sysinfo;            // "sysinfo"
};

struct AgentSearchResult {
    std::string Id;                  // "id"
    std::string Name;                // "name"
    AgentSearchResultObject Object;  // "object"
    AgentSearchResultStatus Status;  // "status"
};

struct Deployment {
    std::optional<orvelapi::AgentSettings> AgentSettings;  // "agent_settings"
    std::int64_t CreatedAt = 0;                            // "created_at"
    std::string Id;                                        // "id"
    std::string NamePrefix;                                // "name_prefix"
    DeploymentNamingPolicy NamingPolicy;                   // "naming_policy"
    std::int64_t NumUses = 0;                              // "num_uses"
    DeploymentObject Object;                               // "object"
};

struct Team {
    std::int64_t CreatedAt = 0;       // "created_at"
    std::string Id;                   // "id"
    bool IsSuspended = false;         // "is_suspended"
    std::optional<std::string> Name;  // "name"
    TeamObject Object;                // "object"
    TeamRole Role;                    // "role"
};

struct Relay {
    orvelapi::Addr Addr;  // "addr"
    std::string ApiKey;   // "api_key": the relay's 8-byte key in standard base64
    RelayType Type;       // "type"
};

struct Meeting {
    MeetingObject Object;                // "object"
    std::optional<JsonObject> Response;  // "response"
};

struct DeletedAgent {
    bool Deleted = false;       // "deleted"
    std::string Id;             // "id"
    DeletedAgentObject Object;  // "object"
};

struct DeletedDeployment {
    bool Deleted = false;            // "deleted"
    std::string Id;                  // "id"
    DeletedDeploymentObject Object;  // "object"
};

struct MoveDirResult {
    std::int64_t AgentsMoved = 0;  // "agents_moved"
    MoveDirResultObject Object;    // "object"
};

struct AgentList {
    std::vector<Agent> Data;  // "data"
    bool HasMore = false;     // "has_more"
    AgentListObject Object;   // "object"
};

struct AgentSearchResultList {
    std::vector<AgentSearchResult> Data;  // "data"
    bool HasMore = false;                 // "has_more"
    AgentSearchResultListObject Object;   // "object"
};

struct DeploymentList {
    std::vector<Deployment> Data;  // "data"
    bool HasMore = false;          // "has_more"
    DeploymentListObject Object;   // "object"
};

struct TeamList {
    std::vector<Team> Data;  // "data"
    bool HasMore = false;    // "has_more"
    TeamListObject Object;   // "object"
};

struct RelayList {
    std::vector<Relay> Data;  // "data"
    RelayListObject Object;   // "object"
};

}  // namespace orvelapi
