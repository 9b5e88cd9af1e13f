// The stamps one side writes into one kind of its messages on one path (its
// pings, or its pongs), and what an echo of them is worth. A stamp is the
// send time in ms (its low 32 bits, the clock as the round trip is measured)
// under a tag keyed with a secret of the path's own (the high 32 bits): only
// this side can make one, and only whoever received it can send it back. An
// echo proves that the path's address receives, and counts once; echoes are
// matched by age, so that no number of forged messages between a stamp and
// its echo can push the stamp out. Network thread only.
#pragma once

#include <cstdint>

namespace hv {

class EchoWindow {
public:
    // How long a stamp can take to come back: the longest round trip a path
    // may have (3 s) and two keep-alive intervals (2.5 s each), so that the
    // answers to pings sent every 40 ms while probing a slow path count, and
    // so does the answer to the ping before a lost one.
    static constexpr uint64_t kWindowMs = 8000;

    // What an echoed stamp is.
    enum class Echo : uint8_t {
        Foreign,  // not one this side wrote here within the window
        Stale,    // written here, but not after the newest one taken
        Fresh,    // written here, after the newest one taken
    };

    // A window with no key: for records that are not used yet.
    EchoWindow() = default;
    // A window with a key from the TLS library's generator.
    static EchoWindow keyed();

    // The stamp for a message sent at nowMs.
    uint64_t stamp(uint64_t nowMs) const;
    Echo classify(uint64_t echoed, uint64_t nowMs) const;
    // As classify; a fresh echo is taken, so that it and every echo of an
    // earlier stamp count no more: a replay proves nothing.
    Echo take(uint64_t echoed, uint64_t nowMs);
    // Some echo was taken: the path's address has shown that it receives.
    bool anyTaken() const { return m_anyTaken; }

private:
    uint32_t tag(uint32_t timeMs) const;
    // When the message that carried stamp left: the newest time before now
    // with its low 32 bits.
    static uint64_t sentAt(uint64_t stamp, uint64_t nowMs);

    uint64_t m_key[2] = {};
    uint64_t m_lastTakenMs = 0;  // when the newest stamp taken was sent
    bool m_anyTaken = false;
};

}  // namespace hv
