// Test support: an in-memory datagram path that stands in for an established
// DTLS connection. Two ends can be joined so that what one writes the other
// reads, with loss, reordering, duplication and delay drawn from a seeded
// generator and timed on the library's (manual) clock. An end can also be
// used alone: the test injects datagrams and inspects what was written.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "manual_clock.h"
#include "net/datagram_connection.h"

namespace hvtest {

using Bytes = std::vector<uint8_t>;

struct LinkConditions {
    double loss = 0;       // share of datagrams dropped
    double duplicate = 0;  // share of datagrams delivered twice
    double reorder = 0;    // share of datagrams held back by reorderExtraUs
    int64_t delayUs = 5000;
    int64_t reorderExtraUs = 15000;
    uint32_t seed = 1;
};

class MemoryDatagramEnd : public hv::DatagramConnection {
public:
    explicit MemoryDatagramEnd(LinkConditions outgoing = {}) : m_conditions(outgoing), m_random(outgoing.seed) {}

    void connectTo(MemoryDatagramEnd& peer) { m_peer = &peer; }

    // Path properties reported to the engine.
    uint32_t payloadMtuValue = 1000;
    int32_t mtuValue = 1037;
    int32_t rttValue = 20;
    int32_t rtoValue = 0;  // not measured
    uint8_t originValue = 3;
    // The transport's request to ask the peer for a record, taken once.
    bool proofWanted = false;
    // Times the engine was told that its data went unanswered.
    int unansweredData = 0;
    // When set, every read answers this.
    std::optional<hv::IoResult> readResult;
    // When set, every write answers this; the clock moves 1 ms per refused
    // write so that a retry loop on the manual clock comes to an end.
    std::optional<hv::IoResult> writeResult;

    // Datagrams accepted by write, in order, and whether each asked the
    // peer for an answer.
    std::vector<Bytes> written;
    std::vector<hv::Asks> writtenAsks;
    // Writes that asked, accepted or not.
    int askingAttempts = 0;
    int writeAttempts = 0;
    int oversized = 0;
    int reads = 0;
    int dropped = 0;
    int duplicated = 0;
    int delayed = 0;

    // Delivered to this end's next reads at once, in order.
    void inject(const Bytes& datagram) { deliver(datagram, hv::steadyNowNs()); }
    size_t waiting() const { return m_inbound.size(); }

    hv::IoResult read(uint8_t* buffer, int32_t& length) override {
        if (readResult) return *readResult;
        auto first = m_inbound.begin();
        if (first == m_inbound.end() || first->first.first > hv::steadyNowNs())
            return hv::IoResult::WouldBlock;
        const Bytes& datagram = first->second;
        if (static_cast<int32_t>(datagram.size()) > length) return hv::IoResult::MessageTooLong;
        // An empty datagram has no bytes to copy (and its vector no storage).
        if (!datagram.empty()) std::memcpy(buffer, datagram.data(), datagram.size());
        length = static_cast<int32_t>(datagram.size());
        m_inbound.erase(first);
        ++reads;
        return hv::IoResult::Ok;
    }

    hv::IoResult write(const uint8_t* data, int32_t length, hv::Asks asks) override {
        ++writeAttempts;
        if (asks == hv::Asks::Yes) ++askingAttempts;
        if (writeResult) {
            ManualClock::advanceMs(1);
            return *writeResult;
        }
        if (length < 0 || static_cast<uint32_t>(length) > payloadMtuValue) {
            // A datagram larger than the path takes: the DTLS layer answers
            // want-write.
            ++oversized;
            ManualClock::advanceMs(1);
            return hv::IoResult::WouldBlock;
        }
        Bytes datagram(data, data + length);
        written.push_back(datagram);
        writtenAsks.push_back(asks);
        if (m_peer == nullptr) return hv::IoResult::Ok;
        if (chance(m_conditions.loss)) {
            ++dropped;
            return hv::IoResult::Ok;
        }
        const int64_t now = hv::steadyNowNs();
        int64_t at = now + m_conditions.delayUs * 1000;
        if (chance(m_conditions.reorder)) {
            ++delayed;
            at += m_conditions.reorderExtraUs * 1000;
        }
        if (chance(m_conditions.duplicate)) {
            ++duplicated;
            m_peer->deliver(datagram, now + (m_conditions.delayUs + m_conditions.reorderExtraUs / 2) * 1000);
        }
        m_peer->deliver(datagram, at);
        return hv::IoResult::Ok;
    }

    uint8_t origin() override { return originValue; }
    int32_t mtu() override { return mtuValue; }
    uint32_t payloadMtu() override { return payloadMtuValue; }
    int32_t rttMs() override { return rttValue; }
    int32_t rtoMs() override { return rtoValue; }
    void dataUnanswered() override { ++unansweredData; }
    bool peerProofWanted() override { return std::exchange(proofWanted, false); }

private:
    bool chance(double share) {
        if (share <= 0) return false;
        return static_cast<double>(m_random()) / 4294967296.0 < share;
    }
    void deliver(const Bytes& datagram, int64_t at) { m_inbound.emplace(std::make_pair(at, m_order++), datagram); }

    LinkConditions m_conditions;
    std::mt19937 m_random;
    MemoryDatagramEnd* m_peer = nullptr;
    std::map<std::pair<int64_t, uint64_t>, Bytes> m_inbound;  // by delivery time, then arrival
    uint64_t m_order = 0;
};

// Two ends joined both ways.
struct MemoryDatagramLink {
    MemoryDatagramLink(LinkConditions aToB, LinkConditions bToA) : a(aToB), b(bToA) {
        a.connectTo(b);
        b.connectTo(a);
    }
    MemoryDatagramEnd a;
    MemoryDatagramEnd b;
};

}  // namespace hvtest
