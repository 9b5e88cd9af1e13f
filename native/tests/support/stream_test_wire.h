// Test support: the stream protocol's wire format written out by hand, apart
// from the library's own encoders, to build datagrams a peer would send and
// to read the ones the library wrote.
//
//   datagram: [u8 message index][u8 generation][u32 offset][fragment]
//   message:  [u8 type][u32 payload size][payload]
//   4 Syn [u8 channel][u8 seq][command]   5 SynAck pairs [u8 channel][u8 seq]
//   6 SynStream [u16 seq][u8 len][bytes]...   7 SynStreamAck [u16 seq]...
//   8 Batch: whole messages one after the other
// All integers little-endian.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace hvtest::wire {

using Bytes = std::vector<uint8_t>;

inline Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}; }
inline Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF),
            static_cast<uint8_t>((v >> 16) & 0xFF), static_cast<uint8_t>(v >> 24)};
}
inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] + 256 * p[1]); }
inline uint32_t rd32(const uint8_t* p) {
    return p[0] + 256u * p[1] + 65536u * p[2] + 16777216u * p[3];
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes datagram(uint8_t index, uint8_t generation, uint32_t offset, const Bytes& fragment) {
    return cat({Bytes{index, generation}, le32(offset), fragment});
}
inline Bytes message(uint8_t type, const Bytes& payload) {
    return cat({Bytes{type}, le32(static_cast<uint32_t>(payload.size())), payload});
}
inline Bytes segment(uint16_t seq, const Bytes& data) {
    return cat({le16(seq), Bytes{static_cast<uint8_t>(data.size())}, data});
}
inline Bytes segment(uint16_t seq, const std::string& data) { return segment(seq, text(data)); }

struct Message {
    uint8_t type = 0;
    Bytes payload;
};

struct Datagram {
    uint8_t index = 0;
    uint8_t generation = 0;
    uint32_t offset = 0;
    Bytes fragment;
};

inline Datagram splitDatagram(const Bytes& d) {
    Datagram out;
    EXPECT_GE(d.size(), 6u);
    if (d.size() < 6) return out;
    out.index = d[0];
    out.generation = d[1];
    out.offset = rd32(&d[2]);
    out.fragment.assign(d.begin() + 6, d.end());
    return out;
}

// The messages of a datagram that holds one whole message, a Batch opened
// into its parts.
inline std::vector<Message> messagesOf(const Bytes& d) {
    std::vector<Message> out;
    Datagram dg = splitDatagram(d);
    EXPECT_EQ(dg.offset, 0u);
    const Bytes& f = dg.fragment;
    if (f.size() < 5) {
        ADD_FAILURE() << "datagram without a whole message header";
        return out;
    }
    const uint32_t size = rd32(&f[1]);
    EXPECT_EQ(f.size(), 5u + size) << "message not whole in one datagram";
    if (f.size() != 5u + size) return out;
    if (f[0] != 8) {
        out.push_back({f[0], Bytes(f.begin() + 5, f.end())});
        return out;
    }
    size_t at = 5;
    while (at < f.size()) {
        if (f.size() - at < 5) {
            ADD_FAILURE() << "truncated batch";
            break;
        }
        const uint32_t len = rd32(&f[at + 1]);
        if (len > f.size() - at - 5) {
            ADD_FAILURE() << "batch sub-message overruns";
            break;
        }
        out.push_back({f[at], Bytes(f.begin() + static_cast<long>(at) + 5,
                                    f.begin() + static_cast<long>(at + 5 + len))});
        at += 5 + len;
    }
    return out;
}

struct Segment {
    uint16_t seq = 0;
    Bytes data;
};

inline std::vector<Segment> segmentsOf(const Bytes& payload) {
    std::vector<Segment> out;
    size_t at = 0;
    while (at + 3 <= payload.size()) {
        Segment s;
        s.seq = rd16(&payload[at]);
        const size_t len = payload[at + 2];
        s.data.assign(payload.begin() + static_cast<long>(at) + 3,
                      payload.begin() + static_cast<long>(at + 3 + len));
        out.push_back(s);
        at += 3 + len;
    }
    EXPECT_EQ(at, payload.size());
    return out;
}

inline std::vector<uint16_t> acksOf(const Bytes& payload) {
    std::vector<uint16_t> out;
    for (size_t at = 0; at + 2 <= payload.size(); at += 2) out.push_back(rd16(&payload[at]));
    return out;
}

}  // namespace hvtest::wire
