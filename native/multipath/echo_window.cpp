#include "multipath/echo_window.h"

#include <openssl/rand.h>
#include <openssl/siphash.h>

#include "base/little_endian.h"

namespace hv {

EchoWindow EchoWindow::keyed() {
    EchoWindow window;
    RAND_bytes(reinterpret_cast<uint8_t*>(window.m_key), sizeof window.m_key);
    return window;
}

uint32_t EchoWindow::tag(uint32_t timeMs) const {
    uint8_t input[4];
    storeLe32(input, timeMs);
    return static_cast<uint32_t>(SIPHASH_24(m_key, input, sizeof input));
}

uint64_t EchoWindow::stamp(uint64_t nowMs) const {
    const auto timeMs = static_cast<uint32_t>(nowMs);
    return uint64_t{tag(timeMs)} << 32 | timeMs;
}

uint64_t EchoWindow::sentAt(uint64_t stamp, uint64_t nowMs) {
    // The low 32 bits of the clock, modulo 2^32: a time ahead of now comes
    // out as a great age.
    const uint32_t age = static_cast<uint32_t>(nowMs) - static_cast<uint32_t>(stamp);
    return nowMs - age;
}

EchoWindow::Echo EchoWindow::classify(uint64_t echoed, uint64_t nowMs) const {
    const auto timeMs = static_cast<uint32_t>(echoed);
    if (static_cast<uint32_t>(nowMs) - timeMs > kWindowMs) return Echo::Foreign;
    if (static_cast<uint32_t>(echoed >> 32) != tag(timeMs)) return Echo::Foreign;
    return m_anyTaken && sentAt(echoed, nowMs) <= m_lastTakenMs ? Echo::Stale : Echo::Fresh;
}

EchoWindow::Echo EchoWindow::take(uint64_t echoed, uint64_t nowMs) {
    const Echo echo = classify(echoed, nowMs);
    if (echo == Echo::Fresh) {
        m_lastTakenMs = sentAt(echoed, nowMs);
        m_anyTaken = true;
    }
    return echo;
}

}  // namespace hv
