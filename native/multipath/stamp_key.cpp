#include "multipath/stamp_key.h"

#include <openssl/rand.h>
#include <openssl/siphash.h>

#include <cstring>

#include "base/little_endian.h"

namespace hv {

StampKey StampKey::drawn() {
    StampKey key;
    RAND_bytes(reinterpret_cast<uint8_t*>(key.m_key), sizeof key.m_key);
    return key;
}

uint32_t StampKey::tag(const DatagramSource& path, StampKind kind, uint32_t timeMs) const {
    // The address and port as a path is told apart (the port in network
    // order, as it is kept), then the tunnel flag, the kind and the time.
    uint8_t input[24];
    std::memcpy(input, path.address.sin6_addr.s6_addr, 16);
    std::memcpy(input + 16, &path.address.sin6_port, 2);
    input[18] = path.tunnel ? 1 : 0;
    input[19] = static_cast<uint8_t>(kind);
    storeLe32(input + 20, timeMs);
    return static_cast<uint32_t>(SIPHASH_24(m_key, input, sizeof input));
}

uint64_t StampKey::stamp(const DatagramSource& path, StampKind kind, uint64_t nowMs) const {
    const auto timeMs = static_cast<uint32_t>(nowMs);
    return uint64_t{tag(path, kind, timeMs)} << 32 | timeMs;
}

std::optional<uint64_t> StampKey::sentAt(const DatagramSource& path, StampKind kind,
                                         uint64_t echoed, uint64_t nowMs) const {
    const auto timeMs = static_cast<uint32_t>(echoed);
    // The low 32 bits of the clock, modulo 2^32: a time ahead of now comes
    // out as a great age.
    const uint32_t age = static_cast<uint32_t>(nowMs) - timeMs;
    if (age > kWindowMs || nowMs < age) return std::nullopt;
    if (static_cast<uint32_t>(echoed >> 32) != tag(path, kind, timeMs)) return std::nullopt;
    return nowMs - age;
}

}  // namespace hv
