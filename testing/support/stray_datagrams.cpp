/*
 * Builds stray datagrams from one seeded 64-bit Mersenne Twister. Every length, field and filler
 * byte is drawn from it in call order, so a seed repeats all but the clock readings.
 */
#include "stray_datagrams.h"

#include <chrono>

namespace hvtest {

namespace {

// 1,500 bytes less 20 of IPv4 header and 8 of UDP header leaves 1,472.
constexpr size_t kLargest = 1472;  // the largest datagram on a 1,500-byte path
constexpr size_t kSmallestProbe = 1024;
enum : uint8_t { kPing = 0, kPong = 1, kPongAck = 2 };

// Writes the low bytes of value, least significant first: 0x0102 with bytes 2 gives 02 then 01.
void putLe(std::vector<uint8_t>& out, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<std::vector<uint8_t>> StrayDatagrams::nextRound() {
    std::vector<std::vector<uint8_t>> round;
    round.push_back(junk());
    round.push_back(probe(kPing, m_random(), 0));
    round.push_back(probe(kPong, clockMs(), clockMs()));
    round.push_back(probe(kPong, m_random(), m_random()));
    round.push_back(probe(kPongAck, clockMs(), clockMs()));
    round.push_back(probe(kPongAck, m_random(), m_random()));
    round.push_back(dtlsRecord());
    return round;
}

std::vector<uint8_t> StrayDatagrams::junk() {
    std::vector<uint8_t> d(1 + m_random() % kLargest);
    for (uint8_t& b : d) b = static_cast<uint8_t>(m_random());
    return d;
}

std::vector<uint8_t> StrayDatagrams::probe(uint8_t type, uint64_t initiator, uint64_t responder) {
    // The length runs from 1,024 to 1,472, since the remainder spans 0 to 448. Bytes 0 to 3 stay
    // zero, and bytes 21 onward are random filler.
    std::vector<uint8_t> d(kSmallestProbe + m_random() % (kLargest - kSmallestProbe + 1), 0);
    d[4] = type;
    putLe(d, 5, initiator, 8);
    putLe(d, 13, responder, 8);
    for (size_t i = 21; i < d.size(); ++i) d[i] = static_cast<uint8_t>(m_random());
    return d;
}

std::vector<uint8_t> StrayDatagrams::dtlsRecord() {
    // [u8 23: application data][u16 0xfefd: DTLS 1.2][u16 epoch 1]
    // [u48 sequence][u16 length, network order][body]
    const size_t body = 32 + m_random() % 1200;
    std::vector<uint8_t> d(13 + body);
    d[0] = 23;
    d[1] = 0xfe;
    d[2] = 0xfd;
    d[3] = 0;
    d[4] = 1;
    const uint64_t sequence = m_random() & 0xffffffffffffULL;
    // Big-endian: i = 0 puts bits 40 to 47 into byte 5.
    for (int i = 0; i < 6; ++i) d[5 + static_cast<size_t>(i)] = static_cast<uint8_t>(sequence >> (8 * (5 - i)));
    d[11] = static_cast<uint8_t>(body >> 8);
    d[12] = static_cast<uint8_t>(body);
    for (size_t i = 13; i < d.size(); ++i) d[i] = static_cast<uint8_t>(m_random());
    return d;
}

uint64_t StrayDatagrams::clockMs() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Takes off 0 to 50 ms, so the value trails the clock by at most 50 ms.
    return static_cast<uint64_t>(now.count()) - m_random() % 51;
}

}  // namespace hvtest
