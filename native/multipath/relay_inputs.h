// The relay inputs of a transport: the record of each relay's first valid
// reply, which hv_inputs reports to the caller.
//
// One atomic count holds the number of records (bits 0..30) and
// `resolving` (bit 31), set while relays are being asked. Only the network
// thread writes: it starts resolving with one release store that also
// forgets the records of earlier hand-overs, appends records while
// resolving, and clears the bit with release order after the last append.
// A caller reads the records only after an acquire load that saw the bit
// clear, so every record below the count it saw is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "multipath/mimo_types.h"

namespace hv {

inline constexpr int32_t kMaxRelayInputs = 32;

class RelayInputTable {
public:
    // --- network thread -------------------------------------------------------

    // Relays are being asked; the records so far are forgotten.
    void startResolving();
    // No relay without a reply is left.
    void stopResolving();
    // Adds a record; false (the table unchanged) when all 32 are used.
    bool append(const RelayInput& input);
    // The records written so far, whether or not still resolving.
    std::span<const RelayInput> records() const;

    // --- any thread -----------------------------------------------------------

    bool resolving() const;
    // The records, once no relay is being asked; nothing while one is.
    std::optional<std::span<const RelayInput>> published() const;

private:
    static constexpr uint32_t kResolving = 0x80000000u;
    static constexpr uint32_t kCountMask = 0x7fffffffu;

    std::span<const RelayInput> recordsOf(uint32_t word) const;

    RelayInput m_relayInputs[kMaxRelayInputs];
    std::atomic<uint32_t> m_relayInputCount{0};
};

}  // namespace hv
