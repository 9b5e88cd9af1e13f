// JSON forms of the records: request bodies are written, answers read.
#pragma once

#include <string>
#include <string_view>

#include "orvelapi/error.h"
#include "orvelapi/json_reader.h"
#include "orvelapi/json_writer.h"
#include "orvelapi/models.h"

namespace orvelapi {

// Writing: members in field order, absent optional fields left out, never-set
// lists and free-form objects as null. Fails only for a free-form number
// that JSON cannot carry.
Status writeRecord(JsonWriter& w, const Addr& r);
Status writeRecord(JsonWriter& w, const AgentSettings& r);
Status writeRecord(JsonWriter& w, const MoveAgentRequest& r);
Status writeRecord(JsonWriter& w, const MoveDirRequest& r);
Status writeRecord(JsonWriter& w, const CreateDeploymentRequest& r);
Status writeRecord(JsonWriter& w, const RelayConn& r);
Status writeRecord(JsonWriter& w, const CreateMeetingRequest& r);
Status writeRecord(JsonWriter& w, const CreateApiKeyRequest& r);
Status writeRecord(JsonWriter& w, const UpdateApiKeyRequest& r);

// A record as compact JSON text.
template <typename T>
Result<std::string> encodeJson(const T& record) {
    JsonWriter writer;
    if (auto err = writeRecord(writer, record)) return Result<std::string>::fail(*err);
    return Result<std::string>::ok(writer.take());
}

// Reading: `where` names the record in error texts.
Status readRecord(const JsonNode& n, Addr& r, const std::string& where);
Status readRecord(const JsonNode& n, AgentSettings& r, const std::string& where);
Status readRecord(const JsonNode& n, ServiceError& r, const std::string& where);
Status readRecord(const JsonNode& n, Agent& r, const std::string& where);
Status readRecord(const JsonNode& n, AgentSearchResult& r, const std::string& where);
Status readRecord(const JsonNode& n, Deployment& r, const std::string& where);
Status readRecord(const JsonNode& n, Team& r, const std::string& where);
Status readRecord(const JsonNode& n, Relay& r, const std::string& where);
Status readRecord(const JsonNode& n, Meeting& r, const std::string& where);
Status readRecord(const JsonNode& n, DeletedAgent& r, const std::string& where);
Status readRecord(const JsonNode& n, DeletedDeployment& r, const std::string& where);
Status readRecord(const JsonNode& n, MoveDirResult& r, const std::string& where);
Status readRecord(const JsonNode& n, AgentList& r, const std::string& where);
Status readRecord(const JsonNode& n, AgentSearchResultList& r, const std::string& where);
Status readRecord(const JsonNode& n, DeploymentList& r, const std::string& where);
Status readRecord(const JsonNode& n, TeamList& r, const std::string& where);
Status readRecord(const JsonNode& n, RelayList& r, const std::string& where);

// The name a record goes by in error texts.
template <typename T>
constexpr std::string_view recordName();

#define ORVELAPI_RECORD_NAME(T) \
    template <>                 \
    constexpr std::string_view recordName<T>() { return #T; }
ORVELAPI_RECORD_NAME(Addr)
ORVELAPI_RECORD_NAME(AgentSettings)
ORVELAPI_RECORD_NAME(ServiceError)
ORVELAPI_RECORD_NAME(Agent)
ORVELAPI_RECORD_NAME(AgentSearchResult)
ORVELAPI_RECORD_NAME(Deployment)
ORVELAPI_RECORD_NAME(Team)
ORVELAPI_RECORD_NAME(Relay)
ORVELAPI_RECORD_NAME(Meeting)
ORVELAPI_RECORD_NAME(DeletedAgent)
ORVELAPI_RECORD_NAME(DeletedDeployment)
ORVELAPI_RECORD_NAME(MoveDirResult)
ORVELAPI_RECORD_NAME(AgentList)
ORVELAPI_RECORD_NAME(AgentSearchResultList)
ORVELAPI_RECORD_NAME(DeploymentList)
ORVELAPI_RECORD_NAME(TeamList)
ORVELAPI_RECORD_NAME(RelayList)
#undef ORVELAPI_RECORD_NAME

// A whole body read as one record.
template <typename T>
Result<T> decodeJson(std::string_view body) {
    return decodeWith<T>(body, recordName<T>(),
                         [](const JsonNode& n, T& r, const std::string& where) { return readRecord(n, r, where); });
}

}  // namespace orvelapi
