// Test support: the transport's control datagrams written byte by byte from
// their wire formats, apart from the library's own encoders, so that tests
// check the library against the format rather than against itself.
//
// Relay request: [u32 0][8-byte key][12 zero][u64 send time ms], little-endian.
// Relay reply: [u32 0][16-byte address][u16 port, network order][2 bytes]
//              [u32 echoed time, little-endian][4 bytes], exactly 32 bytes.
// Probe packet: [u32 0][u8 type: 0 ping, 1 pong, 2 pong ack]
//               [u64 initiator ms][u64 responder ms][fill], at least 1024 bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace hvtest {

using Bytes = std::vector<uint8_t>;

inline void putLe(Bytes& out, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t getLe(const Bytes& in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[at + static_cast<size_t>(i)];
    return value;
}

// ::ffff:a.b.c.d
inline Bytes mappedIpv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

inline Bytes relayReply(const Bytes& address16, uint16_t port, uint32_t echoedMs) {
    Bytes out(32, 0);
    for (size_t i = 0; i < 16; ++i) out[4 + i] = address16[i];
    out[20] = static_cast<uint8_t>(port >> 8);
    out[21] = static_cast<uint8_t>(port);
    putLe(out, 24, echoedMs, 4);
    return out;
}

inline bool isRelayRequest(const Bytes& d) { return d.size() == 32 && getLe(d, 0, 4) == 0; }
// What a relay's reply echoes of a request: the low 32 bits of its time field.
inline uint32_t requestEcho(const Bytes& request) { return static_cast<uint32_t>(getLe(request, 24, 4)); }

enum : uint8_t { kPing = 0, kPong = 1, kPongAck = 2 };

inline Bytes probePacket(uint8_t type, uint64_t initiatorMs, uint64_t responderMs, size_t length) {
    Bytes out(length, 0);
    out[4] = type;
    putLe(out, 5, initiatorMs, 8);
    putLe(out, 13, responderMs, 8);
    return out;
}

// The peer's answer to a ping: the same bytes as a pong, with the peer's own
// time as responder; the initiator's time goes back unread.
inline Bytes pongFor(const Bytes& ping, uint64_t responderMs) {
    Bytes pong = ping;
    pong[4] = kPong;
    putLe(pong, 13, responderMs, 8);
    return pong;
}

// The initiator's acknowledgement of a pong: the same bytes, type pong ack.
inline Bytes pongAckFor(const Bytes& pong) {
    Bytes ack = pong;
    ack[4] = kPongAck;
    return ack;
}

inline bool isProbe(const Bytes& d) { return d.size() >= 1024 && getLe(d, 0, 4) == 0; }
inline uint8_t probeType(const Bytes& d) { return d[4]; }
inline uint64_t probeInitiatorMs(const Bytes& d) { return getLe(d, 5, 8); }
inline uint64_t probeResponderMs(const Bytes& d) { return getLe(d, 13, 8); }

}  // namespace hvtest
