/*
 * Converts between the library's connection records, the service's relay records and the JSON of
 * the meeting request and the agent's response. Going out, writeMeetRequest writes a MeetRequest
 * with a JsonWriter and structToMap parses that text back into a JSON object; coming in,
 * readMeetAgentResponse and parseMeetingError decode text with field readers. The other helpers
 * map lists index by index: service relays to library relay outputs, library inputs to relay
 * connections, request inputs and relay endpoints, and the agent's reflexive addresses to library
 * addresses. Where the library's relay lists run shorter than its relay address list, a missing
 * entry is read as zero.
 */
#include "vt/meet_records.h"

#include "text/visible.h"

namespace orvelcli::cmd {

using orvelapi::JsonNode;
using orvelapi::JsonObject;
using orvelapi::JsonWriter;
using orvelapi::Result;

namespace {

// The same members as the service's address record.
void writeAddrs(JsonWriter& w, const std::vector<MeetAddr>& addrs) {
    // An empty list writes an empty array.
    w.beginArray();
    // Written through the service's Addr record, so the member names match what the service uses
    // for addresses.
    for (const auto& addr : addrs) orvelapi::writeRecord(w, orvelapi::Addr{addr.IPv6, addr.Port});
    w.endArray();
}

void writeTexts(JsonWriter& w, const std::vector<std::string>& texts) {
    w.beginArray();
    for (const auto& text : texts) w.string(text);
    w.endArray();
}

// Byte lists travel as base64 text; an empty one as empty text.
void writeBytes(JsonWriter& w, const std::vector<std::uint8_t>& bytes) {
    // Example: the bytes 0x01 0x00 become "AQA="; readBytes reverses this and also accepts null.
    w.string(orvelapi::base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

void writeConnInputs(JsonWriter& w, const MeetConnInputs& in) {
    w.beginObject();
    // The keys written here are the ones readConnInputs reads back from the agent's answer.
    w.key("internalPort");
    w.integer(in.InternalPort);
    w.key("internalIpv6s");
    writeTexts(w, in.InternalIPv6s);
    w.key("relayAddrs");
    writeAddrs(w, in.RelayAddrs);
    w.key("relayReflexiveAddrs");
    writeAddrs(w, in.RelayReflexAddrs);
    w.key("relayRtts");
    w.beginArray();
    // Round-trip times go out as plain integers in the same order as relayAddrs; relayEndpointsFor
    // later pairs them with the agent's addresses by that index.
    for (auto rtt : in.RelayRtts) w.integer(rtt);
    w.endArray();
    w.key("relayMiMoOrigins");
    writeBytes(w, in.RelayMiMoOrigins);
    w.endObject();
}

void writeRelayOutputs(JsonWriter& w, const MeetRelayOutputs& out) {
    w.beginObject();
    // filterRelayOutputs fills these three lists together, so entry i of each belongs to the same
    // relay.
    w.key("relayApiKeys");
    writeTexts(w, out.RelayApiKeys);
    w.key("relayAddrs");
    writeAddrs(w, out.RelayAddrs);
    w.key("relayMiMoOrigins");
    writeBytes(w, out.RelayMiMoOrigins);
    w.endObject();
}

Status readAddr(const JsonNode& n, MeetAddr& addr, const std::string& where) {
    return orvelapi::readObject(n, where, {orvelapi::field("ipv6", addr.IPv6), orvelapi::field("port", addr.Port)});
}

Status readBytes(const JsonNode& n, std::vector<std::uint8_t>& out, const std::string& where) {
    // Cleared first so that null or a failed decode leaves an empty list rather than an earlier
    // one.
    out.clear();
    if (n.kind == JsonNode::Kind::Null) return std::nullopt;
    if (n.kind != JsonNode::Kind::String) return orvelapi::typeError(n, where, "base64 text");
    auto bytes = orvelapi::base64Decode(n.text);
    // The decoder's message is prefixed with the location being read.
    if (!bytes) return Error{where + ": " + bytes.error->message};
    out.assign(bytes.value->begin(), bytes.value->end());
    return std::nullopt;
}

// relayMiMoOrigins is base64 text, not a JSON list, so an inline reader hands it to readBytes
// instead of a list reader.
Status readConnInputs(const JsonNode& n, MeetConnInputs& in, const std::string& where) {
    return orvelapi::readObject(
        n, where,
        {orvelapi::field("internalPort", in.InternalPort), orvelapi::listField("internalIpv6s", in.InternalIPv6s),
         orvelapi::listField("relayAddrs", in.RelayAddrs, readAddr),
         orvelapi::listField("relayReflexiveAddrs", in.RelayReflexAddrs, readAddr),
         orvelapi::listField("relayRtts", in.RelayRtts),
         {"relayMiMoOrigins",
          [&in](const JsonNode& v, const std::string& w) { return readBytes(v, in.RelayMiMoOrigins, w); }}});
}

MeetAddr meetAddr(const native::Addr& addr) { return {addr.IPv6, addr.Port}; }

}  // namespace

// Only TLS tunnel relays get origin 1; every other type gets 0, and relayConnsFor and
// relayEndpointsFor read the byte back the same way.
std::uint8_t relayOrigin(const orvelapi::RelayType& type) { return type == orvelapi::RelayTypeTLSTUNNEL ? 1 : 0; }

std::string writeMeetRequest(const MeetRequest& r) {
    JsonWriter w;
    w.beginObject();
    w.key("type");
    // Type and CommanderVersion are written as the request holds them; runMeet does not set them.
    w.integer(r.Type);
    w.key("commanderVersion");
    w.integer(r.CommanderVersion);
    w.key("commanderCert");
    w.string(r.CommanderCert);
    w.key("connInputs");
    writeConnInputs(w, r.ConnInputs);
    w.key("width");
    w.integer(r.Width);
    w.key("height");
    w.integer(r.Height);
    w.key("relayOutputs");
    writeRelayOutputs(w, r.RelayOutputs);
    w.endObject();
    return w.take();
}

// The writer's text is parsed back and converted, because the meeting body takes the request as a
// JSON object; the object check rejects any other top-level value.
Result<JsonObject> structToMap(const MeetRequest& request) {
    auto parsed = orvelapi::parseJson(writeMeetRequest(request));
    if (!parsed) return Result<JsonObject>::fail(*parsed.error);
    orvelapi::JsonValue value = orvelapi::toJsonValue(*parsed.value);
    if (!value.isObject()) return Result<JsonObject>::fail(Error{"the meeting request is no object"});
    return Result<JsonObject>::ok(std::move(value.asObject()));
}

Result<MeetAgentResponse> readMeetAgentResponse(std::string_view text) {
    // The name given here is the location used in decoding errors.
    return orvelapi::decodeWith<MeetAgentResponse>(
        text, "meetAgentResponse", [](const JsonNode& n, MeetAgentResponse& r, const std::string& where) {
            return orvelapi::readObject(n, where,
                                        {orvelapi::field("agentCert", r.AgentCert),
                                         orvelapi::listField("connInputs", r.ConnInputs, readConnInputs)});
        });
}

std::vector<native::RelayOutput> relayOutputsFor(const std::vector<orvelapi::Relay>& relays) {
    std::vector<native::RelayOutput> outputs;
    outputs.reserve(relays.size());
    for (const auto& relay : relays) {
        // One output per relay, in order, with the service's port narrowed to 16 bits by the cast.
        outputs.push_back({{relay.Addr.Ipv6, static_cast<std::uint16_t>(relay.Addr.Port)},
                           relay.ApiKey,
                           relayOrigin(relay.Type)});
    }
    return outputs;
}

std::vector<orvelapi::RelayConn> relayConnsFor(const native::InputsResult& inputs) {
    std::vector<orvelapi::RelayConn> conns;
    // One connection per library relay address, in the library's order.
    for (std::size_t i = 0; i < inputs.RelayAddrs.size(); ++i) {
        // The binding fills the relay lists in parallel; a short list reads as zero values.
        const native::Addr reflexive = i < inputs.RelayReflexiveAddrs.size() ? inputs.RelayReflexiveAddrs[i] : native::Addr{};
        const std::uint8_t origin = i < inputs.RelayMiMoOrigins.size() ? inputs.RelayMiMoOrigins[i] : 0;
        orvelapi::RelayConn conn;
        conn.ReflexiveIpv6 = reflexive.IPv6;
        // The reflexive port always goes out as a one-element list.
        conn.ReflexivePorts = std::vector<std::int64_t>{reflexive.Port};
        conn.RelayAddr = orvelapi::Addr{inputs.RelayAddrs[i].IPv6, inputs.RelayAddrs[i].Port};
        // Origin 1 maps to TLS tunnel, anything else to UDP proxy. Example: origins {1} with two
        // relay addresses gives TLS tunnel, then UDP proxy for the second.
        conn.RelayType = origin == 1 ? orvelapi::RelayConnRelayTypeTLSTUNNEL : orvelapi::RelayConnRelayTypeUDPPROXY;
        conns.push_back(std::move(conn));
    }
    return conns;
}

MeetRelayOutputs filterRelayOutputs(const std::vector<orvelapi::RelayConn>& relayConns,
                                    const std::vector<orvelapi::Relay>& relays) {
    MeetRelayOutputs out;
    for (const auto& relay : relays) {
        bool reached = false;
        for (const auto& conn : relayConns) {
            // A relay counts as reached only when both IPv6 and port match a connection's relay
            // address.
            if (conn.RelayAddr.Ipv6 == relay.Addr.Ipv6 && conn.RelayAddr.Port == relay.Addr.Port) {
                reached = true;
                break;
            }
        }
        if (!reached) continue;
        // The port is narrowed as in relayOutputsFor, so both lists describe a relay the same way.
        out.RelayAddrs.push_back({relay.Addr.Ipv6, static_cast<std::uint16_t>(relay.Addr.Port)});
        out.RelayApiKeys.push_back(relay.ApiKey);
        out.RelayMiMoOrigins.push_back(relayOrigin(relay.Type));
    }
    return out;
}

MeetConnInputs inputsToMeetConnInputs(const native::InputsResult& inputs) {
    MeetConnInputs out;
    out.InternalPort = inputs.InternalPort;
    out.InternalIPv6s = inputs.InternalIPv6s;
    for (const auto& addr : inputs.RelayAddrs) out.RelayAddrs.push_back(meetAddr(addr));
    for (const auto& addr : inputs.RelayReflexiveAddrs) out.RelayReflexAddrs.push_back(meetAddr(addr));
    out.RelayRtts = inputs.RelayRtts;
    out.RelayMiMoOrigins = inputs.RelayMiMoOrigins;
    return out;
}

std::vector<native::RelayEndpoint> relayEndpointsFor(const native::InputsResult& inputs, const MeetConnInputs& agent) {
    std::vector<native::RelayEndpoint> endpoints;
    // One endpoint per library relay, in the same order as Inputs returned them.
    for (std::size_t i = 0; i < inputs.RelayAddrs.size(); ++i) {
        const native::Addr& relay = inputs.RelayAddrs[i];
        // The agent's first entry for the same address decides, whatever its
        // port; an entry without a round-trip time counts as not listed.
        std::int32_t priority = -1;
        for (std::size_t j = 0; j < agent.RelayAddrs.size(); ++j) {
            if (agent.RelayAddrs[j].IPv6 != relay.IPv6) continue;
            // The priority is the negated round-trip time, so a shorter time ranks higher: 30
            // gives -30, 120 gives -120; unmatched relays keep -1, and a time of 0 gives 0.
            if (j < agent.RelayRtts.size()) priority = -static_cast<std::int32_t>(agent.RelayRtts[j]);
            break;
        }
        const std::uint8_t origin = i < inputs.RelayMiMoOrigins.size() ? inputs.RelayMiMoOrigins[i] : 0;
        endpoints.push_back({relay, priority, origin});
    }
    return endpoints;
}

std::vector<native::Addr> agentExternals(const MeetConnInputs& agent) {
    std::vector<native::Addr> externals;
    externals.reserve(agent.RelayReflexAddrs.size());
    // Ports and addresses are copied as the agent sent them, in its order.
    for (const auto& addr : agent.RelayReflexAddrs) externals.push_back({addr.IPv6, addr.Port});
    return externals;
}

Error parseMeetingError(int statusCode, std::string_view body) {
    struct Detail {
        std::string Type, Message;
    };
    // Reads a body shaped {"error":{"type":...,"message":...}} into Detail.
    auto decoded = orvelapi::decodeWith<Detail>(body, "meetingErrorBody",
                                                [](const JsonNode& n, Detail& d, const std::string& where) {
                                                    return orvelapi::readObject(
                                                        n, where,
                                                        {{"error", [&d](const JsonNode& e, const std::string& w) {
                                                              return orvelapi::readObject(
                                                                  e, w,
                                                                  {orvelapi::field("type", d.Type),
                                                                   orvelapi::field("message", d.Message)});
                                                          }}});
                                                });
    // A body that does not decode, or has an empty type, falls through to the generic HTTP message
    // at the end.
    if (decoded && !decoded.value->Type.empty()) {
        const std::string& type = decoded.value->Type;
        if (type == orvelapi::ErrorErrorTypeAgentBusyError) return Error{"agent is busy with another session"};
        if (type == orvelapi::ErrorErrorTypeAgentOfflineError) return Error{"agent is offline"};
        if (type == orvelapi::ErrorErrorTypeAgentFeatureUnsupportedError) {
            return Error{"agent does not support virtual terminals (update agent)"};
        }
        if (type == orvelapi::ErrorErrorTypeTeamSuspendedError) {
            return Error{"team is suspended — update your payment method"};
        }
        // An unknown type is shown with its message, both through visible().
        return Error{visible(type) + ": " + visible(decoded.value->Message)};
    }
    // Example: status 500 with body "oops" gives "create meeting failed (HTTP 500): oops".
    return Error{"create meeting failed (HTTP " + std::to_string(statusCode) + "): " + visible(body)};
}

}  // namespace orvelcli::cmd
