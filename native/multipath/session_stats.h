// The statistics of the path that carried a session: computed by the
// session's transport when its network thread ends, kept in the session
// table and printed when the session is released.
#pragma once

#include <cstdint>

namespace hv {

struct SessionStats {
    uint8_t origin = 0;  // MiMo origin of the path
    uint16_t mtu = 0;
    uint16_t rtt = 0;     // ms
    int32_t family = 0;   // 1 IPv6, 0 IPv4-mapped
    int32_t network = 0;  // 1 public, 0 private or local
    uint64_t sentBytes = 0;
    uint64_t receivedBytes = 0;
    uint64_t sessionLengthMs = 0;
};

}  // namespace hv
