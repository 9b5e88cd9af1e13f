/*
 * Tests how outgoing messages are cut into datagrams and how incoming datagrams are put back
 * together. Each datagram carries a 6-byte head of message index, generation and byte offset,
 * followed by a fragment of the message. The marshaller takes its index and generation from a
 * MessageCounter and joins several sources into one message. ReassemblySlots keeps one slot per
 * index. A slot completes only when every byte of the message has arrived, and a newer generation
 * drops what the slot held. It also bounds the memory it holds and rejects bad heads, logging what
 * it rejects. The sanitizer tests read the exact log lines through LogCapture.
 */
#include "stream/datagram_marshaller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "stream_test_wire.h"

namespace {

using hvtest::LogCapture;
using namespace hvtest::wire;

// Values cycle through 251, so a byte placed at the wrong offset shows up when the joined
// fragments are compared.
Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return out;
}

// Every datagram of one message, as the marshaller cuts it.
std::vector<Bytes> cut(hv::DatagramMarshaller& marshaller, int32_t payloadMtu) {
    std::vector<Bytes> out;
    // Caps the loop in case no fragment is ever marked last.
    for (int guard = 0; guard < 100000; ++guard) {
        const hv::Fragment fragment = marshaller.next(payloadMtu);
        // Copies fragment.length bytes out of the marshaller's datagram buffer for this fragment.
        out.emplace_back(marshaller.datagram(), marshaller.datagram() + fragment.length);
        if (fragment.last) break;
    }
    return out;
}

TEST(DatagramMarshaller, CutsMessagesAtThePayloadMtu) {
    struct Case {
        size_t size;
        int32_t payloadMtu;
        std::vector<uint32_t> offsets;
        std::vector<size_t> fragments;
    };
    // With the 6-byte head, a 1000-byte payload MTU leaves 994 bytes per fragment. For example,
    // 3000 bytes become 994 × 3 + 18, and 995 bytes become 994 + 1.
    const Case cases[] = {
        {105, 1000, {0}, {105}},
        {3000, 1000, {0, 994, 1988, 2982}, {994, 994, 994, 18}},
        {994, 1000, {0}, {994}},
        {995, 1000, {0, 994}, {994, 1}},
    };
    for (const Case& c : cases) {
        const Bytes message = pattern(c.size);
        hv::Source source{message.data(), static_cast<uint32_t>(message.size())};
        hv::MessageCounter counter;
        hv::DatagramMarshaller marshaller;
        marshaller.init(counter, &source, 1);
        const std::vector<Bytes> datagrams = cut(marshaller, c.payloadMtu);
        ASSERT_EQ(datagrams.size(), c.offsets.size()) << c.size;
        Bytes joined;
        for (size_t i = 0; i < datagrams.size(); ++i) {
            const Datagram d = splitDatagram(datagrams[i]);
            EXPECT_EQ(d.index, 0);
            EXPECT_EQ(d.generation, 0);
            EXPECT_EQ(d.offset, c.offsets[i]) << c.size << " #" << i;
            EXPECT_EQ(d.fragment.size(), c.fragments[i]) << c.size << " #" << i;
            joined.insert(joined.end(), d.fragment.begin(), d.fragment.end());
        }
        EXPECT_EQ(joined, message);
        if (c.size == 105) {
            // 105 bytes of fragment plus the 6-byte head.
            EXPECT_EQ(datagrams[0].size(), 111u);
        }
    }
}

TEST(DatagramMarshaller, JoinsSourcesAndPassesOverEmptyOnes) {
    const Bytes a = pattern(5, 1), b, c = pattern(1500, 2);
    // 5 + 0 + 1500 = 1505 bytes, so two datagrams of 994 and 511, with the empty source
    // contributing nothing.
    const hv::Source sources[] = {{a.data(), 5}, {b.data(), 0}, {c.data(), 1500}};
    hv::MessageCounter counter;
    hv::DatagramMarshaller marshaller;
    marshaller.init(counter, sources, 3);
    const std::vector<Bytes> datagrams = cut(marshaller, 1000);
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(splitDatagram(datagrams[1]).offset, 994u);
    Bytes joined;
    for (const Bytes& d : datagrams) {
        const Bytes f = splitDatagram(d).fragment;
        joined.insert(joined.end(), f.begin(), f.end());
    }
    EXPECT_EQ(joined, cat({a, c}));
}

TEST(DatagramMarshaller, MessageIndexWrapsIntoTheNextGeneration) {
    const Bytes message = pattern(10);
    hv::Source source{message.data(), 10};
    hv::MessageCounter counter;
    hv::DatagramMarshaller marshaller;
    // These 256 messages take indices 0 to 255 in generation 0.
    for (int i = 0; i < 256; ++i) marshaller.init(counter, &source, 1);
    marshaller.init(counter, &source, 1);  // the 257th message
    marshaller.next(1000);
    // Bytes 0 and 1 of the head are the index and the generation.
    EXPECT_EQ(marshaller.datagram()[0], 0);
    EXPECT_EQ(marshaller.datagram()[1], 1);
    // The counter already points at the message after this one.
    EXPECT_EQ(counter.index, 1);
    EXPECT_EQ(counter.generation, 1);
}

// ------------------------------------------------------------- reassembly

std::vector<Bytes> fragmentsOf(const Bytes& message, uint8_t index, uint8_t generation, size_t room) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < message.size(); at += room) {
        const size_t n = std::min(room, message.size() - at);
        out.push_back(datagram(index, generation, static_cast<uint32_t>(at),
                               Bytes(message.begin() + static_cast<long>(at),
                                     message.begin() + static_cast<long>(at + n))));
    }
    return out;
}

class Reassembly : public ::testing::Test {
protected:
    hv::ReassemblySlots slots;
    hv::ReassembledMessage out;

    bool add(const Bytes& d) {
        const std::optional<hv::ReassembledMessage> message = slots.reassemble(d);
        if (message) out = *message;
        return message.has_value();
    }
    Bytes payload() const { return Bytes(out.payload.begin(), out.payload.end()); }
    // Memory held by 256 empty slots, each sized for a command head alone.
    size_t baseline() const { return 256 * hv::slotHeldBytes(hv::kCommandHeaderSize); }
};

TEST_F(Reassembly, FragmentsOutOfOrderCompleteWithTheLastMissingByte) {
    const Bytes body = pattern(2995, 3);
    // A 5-byte command head plus 2995 bytes gives 3000 bytes, cut as 994 × 3 + 18.
    const Bytes whole = message(6, body);
    std::vector<Bytes> parts = fragmentsOf(whole, 4, 0, 994);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_FALSE(add(parts[3]));
    EXPECT_FALSE(add(parts[1]));
    EXPECT_FALSE(add(parts[0]));
    ASSERT_TRUE(add(parts[2]));
    EXPECT_EQ(out.header.command, 6);
    EXPECT_EQ(out.header.payloadSize, 2995u);
    // Counts every datagram taken in, repeats included, as the 7 in the repeated-fragments test
    // shows.
    EXPECT_EQ(out.fragments, 4u);
    EXPECT_EQ(payload(), body);
}

TEST_F(Reassembly, NewerGenerationDiscardsAHalfCollectedMessage) {
    const Bytes older = message(6, pattern(1500, 1));
    const Bytes newer = message(7, le16(77));
    std::vector<Bytes> olderParts = fragmentsOf(older, 9, 0, 994);
    EXPECT_FALSE(add(olderParts[0]));
    ASSERT_TRUE(add(datagram(9, 1, 0, newer)));
    EXPECT_EQ(payload(), le16(77));
    // The rest of the older message cannot complete anything now.
    EXPECT_FALSE(add(olderParts[1]));
    EXPECT_EQ(slots.slot(9).generation, 1);
}

TEST_F(Reassembly, OverlappingFragmentsNeverCompleteBeyondTheCollectedBytes) {
    const Bytes whole = message(6, pattern(2995, 5));
    const Bytes first = fragmentsOf(whole, 2, 0, 994)[0];
    // Four copies add up to more than the message but cover only its start.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(add(first));
    // collectedBytes sums fragment lengths, so it can pass the message size without completing it.
    EXPECT_GE(slots.slot(2).collectedBytes, whole.size());
}

TEST_F(Reassembly, RepeatedFragmentsNeverStandInForAMissingOne) {
    const Bytes whole = message(6, pattern(2995, 5));
    const std::vector<Bytes> parts = fragmentsOf(whole, 2, 0, 994);
    ASSERT_EQ(parts.size(), 4u);
    // Three copies of the first and the last: as many bytes as the message
    // and its end reached, but the middle never arrived.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(add(parts[0]));
    EXPECT_FALSE(add(parts[3]));
    EXPECT_FALSE(add(parts[3]));
    EXPECT_GE(slots.slot(2).collectedBytes, whole.size());
    // Distinct bytes only: part 0 and part 3 once each, however many copies came.
    EXPECT_EQ(slots.slot(2).arrivedBytes, 994u + 18u);
    EXPECT_FALSE(add(parts[1]));
    ASSERT_TRUE(add(parts[2]));
    EXPECT_EQ(payload(), Bytes(whole.begin() + 5, whole.end()));
    // 3 + 2 + 1 + 1 datagrams added.
    EXPECT_EQ(out.fragments, 7u);

    // Overlapping one-byte fragments: each byte counts once.
    const Bytes small = message(7, le16(0x0102));
    // The message is 7 bytes; these cover offsets 0 to 3, so 4 distinct bytes.
    for (const uint32_t at : {0u, 0u, 1u, 1u, 2u, 3u, 3u}) EXPECT_FALSE(add(datagram(3, 0, at, Bytes{small[at]})));
    EXPECT_EQ(slots.slot(3).arrivedBytes, 4u);
    EXPECT_FALSE(add(datagram(3, 0, 5, Bytes{small[5]})));
    // Offsets 2 to 6 fill the missing 4 and 6 and complete the message.
    ASSERT_TRUE(add(datagram(3, 0, 2, Bytes(small.begin() + 2, small.end()))));
    EXPECT_EQ(payload(), le16(0x0102));
}

TEST_F(Reassembly, HeaderChecks) {
    LogCapture log;
    EXPECT_FALSE(add(Bytes{1, 0, 0, 0, 0}));  // shorter than a header: dropped silently
    EXPECT_FALSE(add(datagram(3, 0, 0x1000001, Bytes{1})));
    // 255 is the generation of a slot that has never been used, as after resetReassembly.
    EXPECT_EQ(slots.slot(3).generation, 255);  // slot untouched
    EXPECT_FALSE(add(datagram(3, 0, 0x1000000, Bytes{1})));  // accepted, incomplete
    // An offset of 0x1000000 is the highest accepted; the slot sizes itself to the offset plus the
    // 1-byte fragment.
    EXPECT_EQ(slots.slot(3).size, 0x1000001u);
    EXPECT_FALSE(add(datagram(5, 0, 0, message(11, Bytes{1}))));
    ASSERT_TRUE(add(datagram(6, 0, 0, message(10, Bytes{1}))));
    // The rejected offset is logged once, and only once, by any offset message.
    EXPECT_EQ(log.count("Could not sanitize DatagramHeader offset: 16777217"), 1);
    EXPECT_EQ(log.count("Could not sanitize DatagramHeader offset"), 1);
    EXPECT_EQ(log.count("Could not sanitize Command: 11"), 1);
    EXPECT_EQ(log.text().find("Could not sanitize Command: 10"), std::string::npos);
}

TEST(CommandHeaderCheck, PayloadSizeLimits) {
    LogCapture log;
    EXPECT_FALSE(hv::sanitizeCommandHeader({6, 0}));
    // The accepted payloadSize runs from 1 to 0x1000000 inclusive.
    EXPECT_FALSE(hv::sanitizeCommandHeader({6, 0x1000001}));
    EXPECT_TRUE(hv::sanitizeCommandHeader({6, 0x1000000}));
    EXPECT_TRUE(hv::sanitizeCommandHeader({0, 1}));
    EXPECT_EQ(log.count("Could not sanitize CommandHeader payloadSize: 0"), 1);
    EXPECT_EQ(log.count("Could not sanitize CommandHeader payloadSize: 16777217"), 1);
}

TEST_F(Reassembly, FinishedAndRestartedSlotsLetGoOfTheirMemory) {
    const Bytes big = message(6, pattern(9000, 7));
    for (const Bytes& d : fragmentsOf(big, 1, 0, 1400)) add(d);
    ASSERT_EQ(payload().size(), 9000u);
    // A completed message keeps its buffer until releaseFinished is called.
    EXPECT_GT(slots.heldBytes(), baseline() + 9000);
    slots.releaseFinished();
    EXPECT_EQ(slots.heldBytes(), baseline());

    // Half a large message, then its slot restarts with a newer generation.
    std::vector<Bytes> parts = fragmentsOf(big, 2, 0, 1400);
    for (size_t i = 0; i + 1 < parts.size(); ++i) add(parts[i]);
    EXPECT_GT(slots.heldBytes(), baseline() + 8000);
    // A newer generation with only a 5-byte head shrinks the half-full slot back to the retained
    // capacity.
    EXPECT_FALSE(add(datagram(2, 1, 0, Bytes{6, 100, 0, 0, 0})));
    EXPECT_LE(slots.heldBytes(), baseline() + hv::ReassemblySlots::kRetainedCapacity);

    for (size_t i = 0; i + 1 < parts.size(); ++i) add(parts[i]);
    slots.resetReassembly();
    EXPECT_LE(slots.heldBytes(), baseline() + hv::ReassemblySlots::kRetainedCapacity);
    // resetReassembly also puts each slot back to the never-used generation.
    EXPECT_EQ(slots.slot(2).generation, 255);
}

TEST_F(Reassembly, TotalMemoryStaysBoundedAndOldestIncompleteMessagesGoFirst) {
    LogCapture log;
    // Each datagram asks for a buffer of the largest message size.
    const Bytes tail(100, 0xAB);
    for (uint8_t index = 10; index < 16; ++index) {
        // Each datagram asks for a buffer of at least 0x1000000 + 100 bytes in a new slot.
        add(datagram(index, 0, 0x1000000, tail));
        EXPECT_LE(slots.heldBytes(), hv::ReassemblySlots::kMaxHeldBytes) << int(index);
        EXPECT_GE(slots.slot(index).capacity, 0x1000000u + tail.size()) << int(index);
    }
    // Only the latest one or two can be held; the earlier ones were
    // discarded, oldest first.
    EXPECT_LE(slots.slot(10).capacity, hv::ReassemblySlots::kRetainedCapacity);
    EXPECT_LE(slots.slot(13).capacity, hv::ReassemblySlots::kRetainedCapacity);
    EXPECT_GE(log.count("Reassembly memory bound reached"), 4);

    // A message that needs the room still completes.
    const Bytes big = message(6, pattern(20000, 9));
    // Slot 20 can still take a 20000-byte message after the bound has been reached.
    for (const Bytes& d : fragmentsOf(big, 20, 0, 1400)) add(d);
    EXPECT_EQ(payload().size(), 20000u);
    EXPECT_EQ(payload(), pattern(20000, 9));
}

// --------------------------------------------------------------- helpers

TEST(ScreenSize, WidthAndHeightLimits) {
    LogCapture log;
    // Passes at (0, 0, 8192, 8192) and (100, 100, 8292, 8292) and fails at 8193.
    EXPECT_TRUE(hv::sanitizeScreenSize(0, 0, 8192, 8192));
    EXPECT_TRUE(hv::sanitizeScreenSize(100, 100, 8292, 8292));
    EXPECT_FALSE(hv::sanitizeScreenSize(0, 0, 8193, 8193));
    EXPECT_FALSE(hv::sanitizeScreenSize(0, 0, 10, 9000));
    EXPECT_EQ(log.count("Could not sanitize screenwidth: 8193"), 1);
    EXPECT_EQ(log.count("Could not sanitize screenHeight: 9000"), 1);
    // The first call that fails stops at the width, so only the 9000 height is logged.
    EXPECT_EQ(log.count("screenHeight"), 1);
}

}  // namespace
