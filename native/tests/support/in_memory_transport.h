// Test support: a fixture that drives a transport in memory. Datagrams go in
// through its receive step (as the poll receives them, or as the DTLS layer
// reads them), everything it sends to UDP paths is caught by a Sink, and
// time is the hand-driven clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "manual_clock.h"
#include "mimo_sink.h"
#include "mimo_wire.h"
#include "multipath/mimo.h"
#include "net/address.h"
#include "tls/tls_config.h"

namespace hvtest {

class InMemoryTransport : public testing::Test {
protected:
    void SetUp() override {
        mimo = hv::MiMo::create(0, hv::TlsConfig{});
        ASSERT_NE(mimo, nullptr);
        mimo->setDatagramSink(&sink);
    }

    // One datagram from source through the receive step; what it came to.
    virtual hv::Received from(const sockaddr_in6& source, Bytes datagram) {
        return mimo->receiveFrom(source, datagram);
    }
    // The same, read by the DTLS layer: what it says next about an accepted
    // record or its handshake refers to this datagram.
    virtual hv::Received read(const sockaddr_in6& source, Bytes datagram) {
        return mimo->readFrom(source, datagram);
    }
    // What the far ends do after every poll of run.
    virtual void afterPoll() {}

    // Advances the clock 1 ms at a time and polls; each runs after every
    // poll with the ms since the call. The first poll result that was not
    // GoOn.
    hv::MiMoPoll run(int64_t ms, const std::function<void(int64_t)>& each = {}) {
        for (int64_t i = 1; i <= ms; ++i) {
            ManualClock::advanceMs(1);
            const hv::MiMoPoll result = mimo->poll();
            afterPoll();
            if (each) each(i);
            if (result != hv::MiMoPoll::GoOn) return result;
        }
        return hv::MiMoPoll::GoOn;
    }

    // The output at address, if any.
    const hv::MiMoOutput* outputAt(const sockaddr_in6& address) const {
        for (int32_t i = 0; i < mimo->outputCount(); ++i) {
            if (hv::sameEndpoint(mimo->output(i).address, address)) return &mimo->output(i);
        }
        return nullptr;
    }

    ManualClock clock;
    Sink sink;
    std::unique_ptr<hv::MiMo> mimo;
};

}  // namespace hvtest
