/*
 * Maps the service's records to and from JSON. The writeRecord overloads emit request bodies
 * through a JsonWriter, with each record's keys in ascending byte order. Absent optional texts are
 * left out, while absent lists and an absent request are written as null. The readRecord overloads
 * pair member names with the fields they fill through readObject. The record and list helpers call
 * readRecord again for nested values, so errors name the nested place.
 */
#include "orvelapi/model_json.h"

namespace orvelapi {

namespace {

// Readers of nested records and lists of records, bound to their field.
template <typename T>
FieldReader record(std::string_view key, T& out) {
    return {key, [&out](const JsonNode& n, const std::string& where) {
                // The record is reset before reading, so fields the member does not mention stay
                // at their defaults. A null member also leaves the default.
                out = T{};
                return readRecord(n, out, where);
            }};
}
template <typename T>
FieldReader record(std::string_view key, std::optional<T>& out) {
    return {key, [&out](const JsonNode& n, const std::string& where) -> Status {
                // The optional is reset first, so a null member or a failed read leaves it absent.
                // The value is set only after a full read succeeds.
                out.reset();
                if (n.kind == JsonNode::Kind::Null) return std::nullopt;
                T value{};
                if (auto err = readRecord(n, value, where)) return err;
                out = std::move(value);
                return std::nullopt;
            }};
}
template <typename T>
FieldReader list(std::string_view key, std::vector<T>& out) {
    // readList clears the vector and appends "[i]" to the place name, so a bad item is reported by
    // its index.
    return listField(key, out, [](const JsonNode& item, T& value, const std::string& at) {
        return readRecord(item, value, at);
    });
}

void writeOptionalText(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
    // An absent text leaves out both the key and the value, unlike the null written for absent
    // lists and requests below.
    if (!value) return;
    w.key(key);
    w.string(*value);
}

}  // namespace

// --- Writing

Status writeRecord(JsonWriter& w, const Addr& r) {
    w.beginObject();
    w.key("ipv6");
    w.string(r.Ipv6);
    w.key("port");
    // The integer writer takes int64, so Port is widened to it.
    w.integer(r.Port);
    w.endObject();
    return std::nullopt;
}

Status writeRecord(JsonWriter& w, const AgentSettings& r) {
    w.beginObject();
    // With no policy set, the record is written as "{}".
    writeOptionalText(w, "consent_policy", r.ConsentPolicy);
    w.endObject();
    return std::nullopt;
}

Status writeRecord(JsonWriter& w, const MoveAgentRequest& r) {
    w.beginObject();
    w.key("name");
    w.string(r.Name);
    w.endObject();
    return std::nullopt;
}

Status writeRecord(JsonWriter& w, const MoveDirRequest& r) {
    w.beginObject();
    w.key("current_dir");
    w.string(r.CurrentDir);
    w.key("new_dir");
    w.string(r.NewDir);
    w.key("team");
    w.string(r.Team);
    w.endObject();
    return std::nullopt;
}

Status writeRecord(JsonWriter& w, const CreateDeploymentRequest& r) {
    w.beginObject();
    if (r.AgentSettings) {
        w.key("agent_settings");
        // The returned Status is ignored because the AgentSettings writer always returns none.
        writeRecord(w, *r.AgentSettings);
    }
    w.key("name_prefix");
    w.string(r.NamePrefix);
    w.key("naming_policy");
    w.string(r.NamingPolicy);
    w.key("team");
    w.string(r.Team);
    w.endObject();
    return std::nullopt;
}

Status writeRecord(JsonWriter& w, const RelayConn& r) {
    w.beginObject();
    w.key("reflexive_ipv6");
    w.string(r.ReflexiveIpv6);
    w.key("reflexive_ports");
    // An absent port list is written as null rather than left out, while an empty one is written
    // as [].
    if (r.ReflexivePorts) {
        w.beginArray();
        for (auto port : *r.ReflexivePorts) w.integer(port);
        w.endArray();
    } else {
        w.null();
    }
    w.key("relay_addr");
    writeRecord(w, r.RelayAddr);
    w.key("relay_type");
    w.string(r.RelayType);
    w.endObject();
    return std::nullopt;
}

Status writeRecord(JsonWriter& w, const CreateMeetingRequest& r) {
    w.beginObject();
    w.key("agent");
    w.string(r.Agent);
    w.key("relay_conns");
    if (r.RelayConns) {
        w.beginArray();
        // Each RelayConn writer always returns none, so its result is not checked.
        for (const auto& conn : *r.RelayConns) writeRecord(w, conn);
        w.endArray();
    } else {
        w.null();
    }
    w.key("request");
    if (r.Request) {
        // The free-form request goes through JsonWriter::value. This is the only writer here that
        // can fail: a NaN or infinite number anywhere inside it ends the body unfinished.
        if (auto err = w.value(JsonValue{*r.Request})) return err;
    } else {
        w.null();
    }
    w.endObject();
    return std::nullopt;
}

Status writeRecord(JsonWriter& w, const CreateApiKeyRequest& r) {
    w.beginObject();
    writeOptionalText(w, "description", r.Description);
    w.key("name");
    w.string(r.Name);
    w.endObject();
    return std::nullopt;
}

Status writeRecord(JsonWriter& w, const UpdateApiKeyRequest& r) {
    w.beginObject();
    // An update with neither field set is written as "{}".
    writeOptionalText(w, "description", r.Description);
    writeOptionalText(w, "name", r.Name);
    w.endObject();
    return std::nullopt;
}

// --- Reading

Status readRecord(const JsonNode& n, Addr& r, const std::string& where) {
    return readObject(n, where, {field("ipv6", r.Ipv6), field("port", r.Port)});
}

Status readRecord(const JsonNode& n, AgentSettings& r, const std::string& where) {
    return readObject(n, where, {field("consent_policy", r.ConsentPolicy)});
}

Status readRecord(const JsonNode& n, ServiceError& r, const std::string& where) {
    // The nested "error" object is read by an inline reader. r.Error is reset first, so a repeated
    // "error" member does not mix fields from both.
    FieldReader detail{"error", [&r](const JsonNode& e, const std::string& at) {
                           r.Error = {};
                           return readObject(e, at, {field("message", r.Error.Message), field("type", r.Error.Type)});
                       }};
    // Only "error" is matched; every other top-level member is ignored.
    return readObject(n, where, {detail});
}

Status readRecord(const JsonNode& n, Agent& r, const std::string& where) {
    return readObject(n, where,
                      {field("created_at", r.CreatedAt), field("id", r.Id), field("name", r.Name),
                       field("notes", r.Notes), field("object", r.Object), field("status", r.Status),
                       field("status_updated_at", r.StatusUpdatedAt), field("sysinfo", r.Sysinfo)});
}

Status readRecord(const JsonNode& n, AgentSearchResult& r, const std::string& where) {
    return readObject(n, where,
                      {field("id", r.Id), field("name", r.Name), field("object", r.Object), field("status", r.Status)});
}

Status readRecord(const JsonNode& n, Deployment& r, const std::string& where) {
    // The optional helper is used, so a null agent_settings gives an absent one. A member that is
    // not there leaves the field as it was.
    return readObject(n, where,
                      {record("agent_settings", r.AgentSettings), field("created_at", r.CreatedAt), field("id", r.Id),
                       field("name_prefix", r.NamePrefix), field("naming_policy", r.NamingPolicy),
                       field("num_uses", r.NumUses), field("object", r.Object)});
}

Status readRecord(const JsonNode& n, Team& r, const std::string& where) {
    return readObject(n, where,
                      {field("created_at", r.CreatedAt), field("id", r.Id), field("is_suspended", r.IsSuspended),
                       field("name", r.Name), field("object", r.Object), field("role", r.Role)});
}

Status readRecord(const JsonNode& n, Relay& r, const std::string& where) {
    // addr uses the plain record helper, so null leaves a default Addr rather than an absent one.
    return readObject(n, where, {record("addr", r.Addr), field("api_key", r.ApiKey), field("type", r.Type)});
}

Status readRecord(const JsonNode& n, Meeting& r, const std::string& where) {
    // response is read as a free-form object, and null gives an absent one.
    return readObject(n, where, {field("object", r.Object), field("response", r.Response)});
}

Status readRecord(const JsonNode& n, DeletedAgent& r, const std::string& where) {
    return readObject(n, where, {field("deleted", r.Deleted), field("id", r.Id), field("object", r.Object)});
}

Status readRecord(const JsonNode& n, DeletedDeployment& r, const std::string& where) {
    return readObject(n, where, {field("deleted", r.Deleted), field("id", r.Id), field("object", r.Object)});
}

Status readRecord(const JsonNode& n, MoveDirResult& r, const std::string& where) {
    return readObject(n, where, {field("agents_moved", r.AgentsMoved), field("object", r.Object)});
}

Status readRecord(const JsonNode& n, AgentList& r, const std::string& where) {
    // Each list item is read with the readRecord overload for its element type.
    return readObject(n, where, {list("data", r.Data), field("has_more", r.HasMore), field("object", r.Object)});
}

Status readRecord(const JsonNode& n, AgentSearchResultList& r, const std::string& where) {
    return readObject(n, where, {list("data", r.Data), field("has_more", r.HasMore), field("object", r.Object)});
}

Status readRecord(const JsonNode& n, DeploymentList& r, const std::string& where) {
    return readObject(n, where, {list("data", r.Data), field("has_more", r.HasMore), field("object", r.Object)});
}

Status readRecord(const JsonNode& n, TeamList& r, const std::string& where) {
    return readObject(n, where, {list("data", r.Data), field("has_more", r.HasMore), field("object", r.Object)});
}

Status readRecord(const JsonNode& n, RelayList& r, const std::string& where) {
    // RelayList has no has_more member, so a has_more in the body is ignored.
    return readObject(n, where, {list("data", r.Data), field("object", r.Object)});
}

}  // namespace orvelapi
