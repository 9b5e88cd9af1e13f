// Test support: the stream protocol's wire format (stream_wire.h) with the
// unit tests' expectations on what the library wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream_wire.h"

namespace hvtest::wire {

inline Datagram splitDatagram(const Bytes& d) {
    std::optional<Datagram> out = parseDatagram(d);
    EXPECT_TRUE(out) << "datagram of " << d.size() << " bytes, shorter than its header";
    return out.value_or(Datagram{});
}

// The messages of a datagram that holds one whole message, a Batch opened
// into its parts.
inline std::vector<Message> messagesOf(const Bytes& d) {
    const Datagram dg = splitDatagram(d);
    EXPECT_EQ(dg.offset, 0u);
    std::optional<std::vector<Message>> out = parseMessages(dg.fragment);
    if (!out) {
        ADD_FAILURE() << "datagram without one whole message (a Batch's parts included)";
        return {};
    }
    return *out;
}

inline std::vector<Segment> segmentsOf(const Bytes& payload) {
    std::optional<std::vector<Segment>> out = parseSegments(payload);
    if (!out) {
        ADD_FAILURE() << "segment runs past the payload";
        return {};
    }
    return *out;
}

inline std::vector<uint16_t> acksOf(const Bytes& payload) {
    std::optional<std::vector<uint16_t>> out = parseAcks(payload);
    if (!out) {
        ADD_FAILURE() << "acknowledgements of an odd length";
        return {};
    }
    return *out;
}

}  // namespace hvtest::wire
