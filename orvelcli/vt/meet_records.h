// The meeting records the program exchanges with the agent inside the
// service's meeting, and the conversions between the service's records, the
// binding's records and the meeting's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "cli/command.h"
#include "orvelapi/orvelapi.h"

namespace orvelcli::cmd {

inline constexpr std::int64_t kMeetRequestType = 1;  // a virtual terminal
inline constexpr std::int64_t kCommanderVersion = 21;

struct MeetAddr {
    std::string IPv6;  // "ipv6": base64 of 16 bytes
    std::uint16_t Port = 0;  // "port"
};

// One side's connection inputs; the four relay lists are parallel.
struct MeetConnInputs {
    std::uint16_t InternalPort = 0;                   // "internalPort"
    std::vector<std::string> InternalIPv6s;           // "internalIpv6s"
    std::vector<MeetAddr> RelayAddrs;                 // "relayAddrs"
    std::vector<MeetAddr> RelayReflexAddrs;           // "relayReflexiveAddrs"
    std::vector<std::uint16_t> RelayRtts;             // "relayRtts"
    std::vector<std::uint8_t> RelayMiMoOrigins;       // "relayMiMoOrigins": base64 text of the bytes
};

// The relays this side offers the agent, three parallel lists.
struct MeetRelayOutputs {
    std::vector<std::string> RelayApiKeys;       // "relayApiKeys": as the service sent them
    std::vector<MeetAddr> RelayAddrs;            // "relayAddrs"
    std::vector<std::uint8_t> RelayMiMoOrigins;  // "relayMiMoOrigins": base64 text of the bytes
};

struct MeetRequest {
    std::int64_t Type = kMeetRequestType;              // "type"
    std::int64_t CommanderVersion = kCommanderVersion;  // "commanderVersion"
    std::string CommanderCert;                          // "commanderCert"
    MeetConnInputs ConnInputs;                          // "connInputs"
    std::int64_t Width = 0;                             // "width"
    std::int64_t Height = 0;                            // "height"
    MeetRelayOutputs RelayOutputs;                      // "relayOutputs"
};

// The agent's reply; only the first entry of ConnInputs is used.
struct MeetAgentResponse {
    std::string AgentCert;                   // "agentCert"
    std::vector<MeetConnInputs> ConnInputs;  // "connInputs"
};

// The meeting request as JSON text, members in declaration order.
std::string writeMeetRequest(const MeetRequest& request);
// The request as the generic object the service's meeting carries.
orvelapi::Result<orvelapi::JsonObject> structToMap(const MeetRequest& request);
// The agent's reply from JSON text.
orvelapi::Result<MeetAgentResponse> readMeetAgentResponse(std::string_view text);

// One RelayOutput per service relay, in the service's order.
std::vector<native::RelayOutput> relayOutputsFor(const std::vector<orvelapi::Relay>& relays);
// One RelayConn per relay that answered the library.
std::vector<orvelapi::RelayConn> relayConnsFor(const native::InputsResult& inputs);
// The service's relays that this side reached, offered to the agent.
MeetRelayOutputs filterRelayOutputs(const std::vector<orvelapi::RelayConn>& relayConns,
                                    const std::vector<orvelapi::Relay>& relays);
MeetConnInputs inputsToMeetConnInputs(const native::InputsResult& inputs);
// The relays that answered this side as endpoints, ranked by the agent's
// round-trip time to the same relay address.
std::vector<native::RelayEndpoint> relayEndpointsFor(const native::InputsResult& inputs, const MeetConnInputs& agent);
// The agent's reflexive addresses as the binding's addresses.
std::vector<native::Addr> agentExternals(const MeetConnInputs& agent);

// The error of a meeting creation the service refused.
Error parseMeetingError(int statusCode, std::string_view body);

// 1 for a relay of type "TLS_TUNNEL", else 0.
std::uint8_t relayOrigin(const orvelapi::RelayType& type);

}  // namespace orvelcli::cmd
