// Test support: what a datagram that reaches a test peer is, told from its
// first bytes alone: a path probe (at least 1,024 bytes, little-endian:
// [u32 marker 0][u8 type: 0 ping, 1 pong, 2 pong acknowledgement]
// [u64 initiator ms][u64 responder ms][fill]), a DTLS 1.2 record (content
// type 20 to 25, then the version 0xfefd), or anything else. Written from
// the formats' layouts, not from the library's encoders.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvtest {

enum class DatagramKind {
    Ping,
    Pong,
    PongAck,
    OtherProbe,  // the probe shape with another type
    Dtls,
    Other,
};
inline constexpr size_t kDatagramKinds = 6;

inline constexpr size_t kProbeMinimum = 1024;
inline constexpr size_t kProbeTypeAt = 4;

inline DatagramKind classifyDatagram(const uint8_t* data, size_t length) {
    if (length >= kProbeMinimum && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0) {
        switch (data[kProbeTypeAt]) {
            case 0: return DatagramKind::Ping;
            case 1: return DatagramKind::Pong;
            case 2: return DatagramKind::PongAck;
            default: return DatagramKind::OtherProbe;
        }
    }
    if (length >= 13 && data[0] >= 20 && data[0] <= 25 && data[1] == 0xfe && data[2] == 0xfd) {
        return DatagramKind::Dtls;
    }
    return DatagramKind::Other;
}

}  // namespace hvtest
