// The meeting records exchanged through the service: the request that the
// program sends to the agent and the agent's response. Addresses are base64
// text of 16 bytes, relay keys base64 text of 8 bytes, and the two origin
// lists ("relayMiMoOrigins") base64 text of their bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "address.h"
#include "control_packets.h"

namespace fake_agent {

struct MeetAddr {
  Address16 ipv6{};
  uint16_t port = 0;
};

struct ConnInputs {
  uint16_t internalPort = 0;
  std::vector<Address16> internalIpv6s;
  std::vector<MeetAddr> relayAddrs;
  std::vector<MeetAddr> relayReflexiveAddrs;
  std::vector<uint16_t> relayRtts;
  std::vector<uint8_t> relayMiMoOrigins;
};

struct RelayOutputs {
  std::vector<std::string> relayApiKeys;  // base64 text, as the service sent it
  std::vector<MeetAddr> relayAddrs;
  std::vector<uint8_t> relayMiMoOrigins;
};

struct MeetingRequest {
  int64_t type = 1;
  int64_t commanderVersion = 21;
  std::string commanderCert;
  ConnInputs connInputs;
  int64_t width = 80;
  int64_t height = 40;
  RelayOutputs relayOutputs;
};

struct MeetingResponse {
  std::string agentCert;
  std::vector<ConnInputs> connInputs;
};

// Both parsers throw std::runtime_error with a readable reason.
MeetingRequest parseMeetingRequest(const std::string& json);
MeetingResponse parseMeetingResponse(const std::string& json);
// Members in sorted key order, lists never null.
std::string writeMeetingRequest(const MeetingRequest& request);
std::string writeMeetingResponse(const MeetingResponse& response);

std::string base64Encode(const std::vector<uint8_t>& bytes);
// Throws std::runtime_error on text that is not base64.
std::vector<uint8_t> base64Decode(const std::string& text);
RelayKey decodeRelayKey(const std::string& text);

}  // namespace fake_agent
