// The secret behind every stamp a transport writes into its pings and pongs.
// A stamp is the send time in ms (its low 32 bits, the clock as the round
// trip is measured) under a tag (the high 32 bits) that covers the time, the
// path it was written for (address, port, tunnel or not) and its kind, keyed
// with the transport's one secret: only this side can make one, a stamp made
// for one path or kind is no stamp of another, and this side knows its own
// stamps wherever they come back from, also from an address it no longer
// keeps a path to (a reflector whose path was dropped). Network thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "multipath/datagram_source.h"

namespace hv {

// Which of this side's messages a stamp was written into.
enum class StampKind : uint8_t {
    Ping = 0,
    Pong = 1,
};

class StampKey {
public:
    // How long a stamp is known after it left: the longest round trip a
    // path may have (3 s) and two keep-alive intervals (2.5 s each), so that
    // the answers to pings sent every 40 ms while probing a slow path count,
    // and so does the answer to the ping before a lost one.
    static constexpr uint64_t kWindowMs = 8000;

    // A key from the TLS library's generator.
    static StampKey drawn();

    // The stamp of kind for a message sent on path at nowMs.
    uint64_t stamp(const DatagramSource& path, StampKind kind, uint64_t nowMs) const;
    // When the message that carried echoed left, if echoed is a stamp of
    // kind that this key made for path within the window; nothing else.
    std::optional<uint64_t> sentAt(const DatagramSource& path, StampKind kind, uint64_t echoed,
                                   uint64_t nowMs) const;

private:
    StampKey() = default;
    uint32_t tag(const DatagramSource& path, StampKind kind, uint32_t timeMs) const;

    uint64_t m_key[2] = {};
};

}  // namespace hv
