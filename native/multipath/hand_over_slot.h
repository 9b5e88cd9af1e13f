// A fixed-size hand-over of records from the C interface's caller threads
// to a session's network thread, without a lock and without blocking.
//
// The slot is free (count 0) or full (count n > 0). The caller writes the
// records only while the slot is free and publishes them with a release
// store of the count. The network thread reads the count with acquire
// order, reads the records, records its verdict and frees the slot with a
// release store of 0; the caller reads that verdict only after an acquire
// load that saw the slot free. Callers are serialised by the library's API
// mutex; one network thread takes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace hv {

// What a hand-over came to, as the caller sees it.
enum class HandOver : int {
    Taken = 0,    // handed over (or nothing to hand over)
    Refused = 1,  // not taken, and retrying will not change that
    Busy = 2,     // the network thread has not taken the previous one: retry later
};

template <typename Record, int32_t Capacity>
class HandOverSlot {
public:
    // --- caller side ----------------------------------------------------------

    // A published hand-over that the network thread has not taken yet.
    bool busy() const { return m_count.load(std::memory_order_acquire) != 0; }

    // Fills the free slot with up to Capacity records and publishes them.
    // An empty hand-over publishes nothing.
    void publish(std::span<const Record> records) {
        const auto n = static_cast<int32_t>(std::min<size_t>(records.size(), Capacity));
        if (n == 0) return;
        std::copy_n(records.begin(), n, m_records);
        m_published = n;
        m_verdictDue = true;
        m_count.store(n, std::memory_order_release);
    }

    // The hand-over published last, once the network thread has taken it:
    // its records and the verdict on them. Reported once; nothing while the
    // slot is busy or when no verdict is due.
    struct Outcome {
        std::span<const Record> records;
        HandOver verdict;
    };
    std::optional<Outcome> collect() {
        if (!m_verdictDue || busy()) return std::nullopt;
        m_verdictDue = false;
        return Outcome{std::span<const Record>(m_records, static_cast<size_t>(m_published)),
                       m_verdict.load(std::memory_order_acquire)};
    }

    // --- network thread -------------------------------------------------------

    // The records handed over and not yet taken; empty when the slot is free.
    std::span<const Record> pending() const {
        const int32_t n = m_count.load(std::memory_order_acquire);
        return std::span<const Record>(m_records, static_cast<size_t>(std::clamp(n, 0, Capacity)));
    }

    // Frees the slot with the verdict on what it held.
    void release(HandOver verdict) {
        m_verdict.store(verdict, std::memory_order_release);
        m_count.store(0, std::memory_order_release);
    }

private:
    Record m_records[Capacity]{};
    std::atomic<int32_t> m_count{0};
    std::atomic<HandOver> m_verdict{HandOver::Taken};
    // Caller side only.
    int32_t m_published = 0;
    bool m_verdictDue = false;
};

}  // namespace hv
