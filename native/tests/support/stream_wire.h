// Test support: the stream protocol's wire format written out by hand, apart
// from the library's own encoders, to build datagrams a peer would send and
// to read the ones the library wrote. Free of any test framework, so that the
// fuzz targets use it as the unit tests do (stream_test_wire.h adds the
// tests' expectations).
//
//   datagram: [u8 message index][u8 generation][u32 offset][fragment]
//   message:  [u8 type][u32 payload size][payload]
//   4 Syn [u8 channel][u8 seq][command]   5 SynAck pairs [u8 channel][u8 seq]
//   6 SynStream [u16 seq][u8 len][bytes]...   7 SynStreamAck [u16 seq]...
//   8 Batch: whole messages one after the other
// All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace hvtest::wire {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kDatagramHead = 6;
inline constexpr size_t kMessageHead = 5;
inline constexpr uint8_t kBatch = 8;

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

struct Segment {
    uint16_t seq = 0;
    Bytes data;
};

// Each parser answers nothing when the bytes are not what it reads.

inline std::optional<Datagram> parseDatagram(const Bytes& d) {
    if (d.size() < kDatagramHead) return std::nullopt;
    Datagram out;
    out.index = d[0];
    out.generation = d[1];
    out.offset = rd32(&d[2]);
    out.fragment.assign(d.begin() + kDatagramHead, d.end());
    return out;
}

// The messages of one whole message, a Batch opened into its parts.
inline std::optional<std::vector<Message>> parseMessages(const Bytes& whole) {
    if (whole.size() < kMessageHead || whole.size() - kMessageHead != rd32(&whole[1])) return std::nullopt;
    if (whole[0] != kBatch) return std::vector<Message>{{whole[0], Bytes(whole.begin() + kMessageHead, whole.end())}};
    std::vector<Message> out;
    for (size_t at = kMessageHead; at < whole.size();) {
        if (whole.size() - at < kMessageHead) return std::nullopt;
        const uint32_t len = rd32(&whole[at + 1]);
        if (len > whole.size() - at - kMessageHead) return std::nullopt;
        const auto from = whole.begin() + static_cast<long>(at + kMessageHead);
        out.push_back({whole[at], Bytes(from, from + len)});
        at += kMessageHead + len;
    }
    return out;
}

inline std::optional<std::vector<Segment>> parseSegments(const Bytes& payload) {
    std::vector<Segment> out;
    for (size_t at = 0; at < payload.size();) {
        if (payload.size() - at < 3) return std::nullopt;
        const size_t len = payload[at + 2];
        if (len > payload.size() - at - 3) return std::nullopt;
        const auto from = payload.begin() + static_cast<long>(at + 3);
        out.push_back({rd16(&payload[at]), Bytes(from, from + static_cast<long>(len))});
        at += 3 + len;
    }
    return out;
}

inline std::optional<std::vector<uint16_t>> parseAcks(const Bytes& payload) {
    if (payload.size() % 2 != 0) return std::nullopt;
    std::vector<uint16_t> out;
    for (size_t at = 0; at < payload.size(); at += 2) out.push_back(rd16(&payload[at]));
    return out;
}

}  // namespace hvtest::wire
