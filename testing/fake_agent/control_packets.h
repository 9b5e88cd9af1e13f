// Control datagrams outside DTLS: the relay request and reply, and the
// keep-alive / MTU probe packets (ping, pong, pong acknowledgement) that both
// ends of a path exchange beside the DTLS records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fake_agent {

using Bytes = std::vector<uint8_t>;
using RelayKey = std::array<uint8_t, 8>;
using Address16 = std::array<uint8_t, 16>;

// Relay request: [u32 0][8-byte key][12 zero][u64 send time ms], little-endian.
constexpr size_t kRelayMessageSize = 32;
Bytes buildRelayRequest(const RelayKey& key, uint64_t nowMs);

// Relay reply: [u32 0][16-byte address][u16 port, network order][2][u32 echoed
// time, little-endian][4]. A datagram from a relay is a reply when it is
// exactly 32 bytes long and starts with four zero bytes.
struct RelayReply {
  Address16 address{};
  uint16_t port = 0;
  uint32_t echoedMs = 0;
};
bool isRelayReply(const uint8_t* data, size_t length);
RelayReply parseRelayReply(const uint8_t* data);

// Probe packet: [u32 0][u8 type][u64 initiator ms][u64 responder ms][fill],
// at least 1024 bytes. Anything else on a path is DTLS.
constexpr size_t kProbeMinSize = 1024;
constexpr size_t kProbeMaxSize = 1472;
enum ProbeType : uint8_t { kPing = 0, kPong = 1, kPongAck = 2 };
constexpr size_t kProbeTypeOffset = 4;
constexpr size_t kInitiatorOffset = 5;
constexpr size_t kResponderOffset = 13;

bool isProbePacket(const uint8_t* data, size_t length);
Bytes buildPing(uint64_t nowMs, size_t length);
uint64_t probeInitiatorMs(const uint8_t* packet);
uint64_t probeResponderMs(const uint8_t* packet);
// A received ping becomes its pong (type 1, responder time now), a received
// pong its acknowledgement (type 2); everything else in the packet is kept.
void turnIntoPong(uint8_t* packet, uint64_t nowMs);
void turnIntoPongAck(uint8_t* packet);
// Round trip against one's own clock, modulo 65,536.
uint16_t rttSample(uint64_t nowMs, uint64_t ownStampMs);

// Randomised backoff: 2^n × 10 ms plus up to a quarter more, capped.
uint32_t backoffMs(uint32_t n, uint32_t capMs, uint32_t random11Bits);

}  // namespace fake_agent
