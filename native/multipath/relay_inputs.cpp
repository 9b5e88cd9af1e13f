/*
 * Implements the table on one atomic word whose bit 31 is the resolving flag and whose low bits
 * are the record count. startResolving resets the word, append fills the slot at the current count
 * and then raises the count, and stopResolving drops the flag; every reader decodes one loaded
 * word through recordsOf, so the flag and the count it sees always belong together.
 */
#include "multipath/relay_inputs.h"

#include <algorithm>

namespace hv {

void RelayInputTable::startResolving() {
    // Storing the flag alone also sets the count to zero in the same step, so no reader sees old
    // records under a new flag.
    m_relayInputCount.store(kResolving, std::memory_order_release);
}

void RelayInputTable::stopResolving() {
    // Clearing only bit 31 keeps the count, so the records appended so far become the published
    // set.
    m_relayInputCount.fetch_and(~kResolving, std::memory_order_acq_rel);
}

bool RelayInputTable::append(const RelayInput& input) {
    // Only this thread adds records, so the slot read here stays free until
    // the increment publishes it.
    const uint32_t index = m_relayInputCount.load(std::memory_order_acquire) & kCountMask;
    // A count of 32 means every slot is used; the word is left as it is.
    if (index >= static_cast<uint32_t>(kMaxRelayInputs)) return false;
    m_relayInputs[index] = input;
    // An add instead of a store of index + 1 keeps bit 31 as it is, and with at most 32 records
    // the count never reaches that bit.
    m_relayInputCount.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

std::span<const RelayInput> RelayInputTable::records() const {
    return recordsOf(m_relayInputCount.load(std::memory_order_acquire));
}

bool RelayInputTable::resolving() const {
    return (m_relayInputCount.load(std::memory_order_acquire) & kResolving) != 0;
}

std::optional<std::span<const RelayInput>> RelayInputTable::published() const {
    const uint32_t word = m_relayInputCount.load(std::memory_order_acquire);
    if ((word & kResolving) != 0) return std::nullopt;
    return recordsOf(word);
}

std::span<const RelayInput> RelayInputTable::recordsOf(uint32_t word) const {
    // The clamp keeps the span inside the array of 32 even if the count bits held more.
    const uint32_t count = std::min<uint32_t>(word & kCountMask, kMaxRelayInputs);
    return std::span<const RelayInput>(m_relayInputs, count);
}

}  // namespace hv
