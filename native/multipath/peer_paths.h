// Keep-alive and MTU probing of peer paths: the pings, pongs and pong
// acknowledgements that both ends of an endpoint output exchange beside the
// DTLS records. They open the path through NAT devices, tell each side that
// the path carries traffic, measure round trips and find the largest
// datagram the path carries. Network thread only.
#pragma once

#include <cstdint>
#include <span>

#include "multipath/mimo_types.h"
#include "multipath/stamp_key.h"

namespace hv {

class MiMo;

enum class ProbeType : uint8_t {
    Ping = 0,
    Pong = 1,
    PongAck = 2,
};

// A control packet is at least this long and starts with four zero bytes.
inline constexpr int32_t kProbeMinSize = 1024;
// An early ping goes out at most this often on one path.
inline constexpr uint64_t kEarlyPingGapMs = 200;

// What a datagram received on an endpoint was.
enum class ProbeOutcome : uint8_t {
    Dtls,        // not a control packet
    Consumed,    // a control packet, answered where the protocol says so
    SignOfLife,  // a pong or acknowledgement that echoes a fresh stamp of this side's
};

// Sends the ping of an endpoint whose ping is due and schedules the next
// one. False when the send failed so that the path must be removed.
bool sendPing(MiMo& mimo, MiMoOutput& endpoint);
// A keep-alive ping outside the schedule, so that the path shows sooner
// whether it still answers; none within kEarlyPingGapMs of the last ping.
// A failed send is left to the scheduled pings.
void sendEarlyPing(MiMo& mimo, MiMoOutput& endpoint);

// Chooses the delay in ms before the next ping after one went out, and
// whether that ping probes a larger size (pendingProbeSize).
uint32_t choosePingDelay(EndpointState& state);

// Offers a datagram received on an endpoint (already counted). A ping is
// turned into its pong in place and sent back, a pong that answers a ping of
// this side's into its acknowledgement; a reflection (see isReflection) is
// not answered. Only an answer that echoes a stamp this side sent on the
// path, newer than any echoed before, is a sign of life, gives a round-trip
// sample and tells the path's MTU: anyone can send the rest from the path's
// address.
ProbeOutcome handleProbePacket(MiMo& mimo, MiMoOutput& endpoint, std::span<uint8_t> datagram);

// Whether a datagram from a path is one of this side's own control packets
// come back (its ping, its pong or its acknowledgement, as a plain UDP echo
// sends them back), whether the path is known or not: the field its sender
// writes holds a stamp that this side made for that path within the stamp
// window. It proves nothing and is answered by nothing.
bool isReflection(const StampKey& key, const DatagramSource& from, std::span<const uint8_t> datagram,
                  uint64_t nowMs);

}  // namespace hv
