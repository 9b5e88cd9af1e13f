// Keep-alive and MTU probing of peer paths: the pings, pongs and pong
// acknowledgements that both ends of an endpoint output exchange beside the
// DTLS records. They open the path through NAT devices, tell each side that
// the path carries traffic, measure round trips and find the largest
// datagram the path carries. Network thread only.
#pragma once

#include <cstdint>
#include <span>

#include "multipath/mimo_types.h"

namespace hv {

class MiMo;

enum class ProbeType : uint8_t {
    Ping = 0,
    Pong = 1,
    PongAck = 2,
};

// A control packet is at least this long and starts with four zero bytes.
inline constexpr int32_t kProbeMinSize = 1024;

// Sends the ping of an endpoint whose ping is due and schedules the next
// one. False when the send failed so that the path must be removed.
bool sendPing(MiMo& mimo, MiMoOutput& endpoint);

// Chooses the delay in ms before the next ping after one went out, and
// whether that ping probes a larger size (pendingProbeSize).
uint32_t choosePingDelay(EndpointState& state);

// Offers a datagram received on an endpoint (already counted). True when it
// was a control packet and has been consumed (and answered where due);
// false when it is DTLS. A ping is turned into its pong in place.
bool handleProbePacket(MiMo& mimo, MiMoOutput& endpoint, std::span<uint8_t> datagram);

}  // namespace hv
