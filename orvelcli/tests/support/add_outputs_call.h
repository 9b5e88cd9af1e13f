// Test support: what the binding handed to hv_addOutputs, read back from the
// C interface's parallel arrays into rows, for stand-in function tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hvtest {

// 16-byte addresses as strings of their bytes.
inline std::vector<std::string> rows16(const std::uint8_t (*rows)[16], std::int32_t n) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < n; ++i) out.emplace_back(reinterpret_cast<const char*>(rows[i]), 16);
    return out;
}

struct AddOutputsCall {
    std::int32_t idx = -1;
    std::uint16_t peerInternalPort = 0;
    std::int32_t internalCount = -1, externalCount = -1, relayCount = -1;
    std::vector<std::string> internal, external, relays, keys;
    std::vector<std::uint16_t> externalPorts, relayPorts;
    std::vector<std::uint8_t> origins;

    // The arguments of one call, every array present.
    static AddOutputsCall read(std::int32_t idx, std::uint16_t port, const std::uint8_t (*internal)[16],
                               std::int32_t nInternal, const std::uint8_t (*external)[16],
                               const std::uint16_t* externalPorts, std::int32_t nExternal,
                               const std::uint8_t (*relays)[16], const std::uint16_t* relayPorts,
                               const std::uint8_t (*keys)[8], const std::uint8_t* origins, std::int32_t nRelays) {
        AddOutputsCall c;
        c.idx = idx;
        c.peerInternalPort = port;
        c.internalCount = nInternal;
        c.externalCount = nExternal;
        c.relayCount = nRelays;
        c.internal = rows16(internal, nInternal);
        c.external = rows16(external, nExternal);
        c.externalPorts.assign(externalPorts, externalPorts + nExternal);
        c.relays = rows16(relays, nRelays);
        c.relayPorts.assign(relayPorts, relayPorts + nRelays);
        for (std::int32_t i = 0; i < nRelays; ++i) c.keys.emplace_back(reinterpret_cast<const char*>(keys[i]), 8);
        c.origins.assign(origins, origins + nRelays);
        return c;
    }
};

}  // namespace hvtest
