// The stream protocol's framing: the reassembly slots fed any sequence of
// datagrams, and the DatagramMarshaller's cut fed back through them.
//
// The first byte picks the mode (its value modulo 2):
//   0 datagrams: the rest is a sequence of datagrams, each a length byte and
//     that many bytes ([u8 index][u8 generation][u32 offset][fragment], as a
//     peer sends them). A message completes only once every byte of it has
//     arrived since its slot last started over, with a header that passes
//     the checks and a payload of the size it names; the slots never hold
//     more memory than their bound.
//   1 round trip: [u8 command][u16 payload size - 1, modulo 8192][u8 counter index]
//     [u8 counter generation][u8 cut 1][u8 cut 2][u8 mtu count][u16 mtu]...
//     then delivery steps, each one byte: which datagram of the message to
//     deliver next (bit 7 set: a stranger's datagram for another slot, a
//     length byte and its bytes following). The message is cut by the
//     DatagramMarshaller over three sources at the cut points, with the
//     payload MTUs taken in turn; each datagram carries its counter's index
//     and generation and the offset of its first byte. Delivered in any
//     order and repetition, it completes exactly when its last missing byte
//     arrives, with the same header and payload, and every later completion
//     (a repeated message) gives the same bytes again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "stream/datagram_marshaller.h"
#include "stream_wire.h"

namespace {

using hv_fuzz::Input;
using hvtest::wire::Bytes;

// The byte ranges of one slot's message that arrived since the slot last
// started over.
class Coverage {
public:
    void clear() { m_ranges.clear(); }
    void add(std::uint64_t from, std::uint64_t to) {
        if (from >= to) return;
        auto it = m_ranges.upper_bound(from);
        if (it != m_ranges.begin() && std::prev(it)->second >= from) --it;
        while (it != m_ranges.end() && it->first <= to) {
            from = std::min(from, it->first);
            to = std::max(to, it->second);
            it = m_ranges.erase(it);
        }
        m_ranges.emplace(from, to);
    }
    // Bytes [0, n) all arrived.
    bool covers(std::uint64_t n) const {
        return !m_ranges.empty() && m_ranges.begin()->first == 0 && m_ranges.begin()->second >= n;
    }
    std::string describe() const {
        std::string out;
        for (const auto& [from, to] : m_ranges) out += " [" + std::to_string(from) + "," + std::to_string(to) + ")";
        return out.empty() ? " nothing" : out;
    }

private:
    std::map<std::uint64_t, std::uint64_t> m_ranges;
};

void checkMessage(const hv::ReassembledMessage& message) {
    FUZZ_CHECK(message.header.command <= hv::kMaxCommandType, std::to_string(message.header.command));
    FUZZ_CHECK(message.header.payloadSize > 0 && message.header.payloadSize <= hv::kMaxPayloadSize,
               std::to_string(message.header.payloadSize));
    FUZZ_CHECK(message.payload.size() == message.header.payloadSize, std::to_string(message.payload.size()));
    FUZZ_CHECK(message.fragments > 0, "no fragments");
}

void checkMemory(const hv::ReassemblySlots& slots) {
    std::size_t sum = 0;
    for (int i = 0; i < 256; ++i) {
        const hv::ReassemblySlot& slot = slots.slot(static_cast<std::uint8_t>(i));
        FUZZ_CHECK(slot.capacity >= hv::kCommandHeaderSize && slot.size >= hv::kCommandHeaderSize,
                   "slot " + std::to_string(i));
        FUZZ_CHECK(slot.size <= slot.capacity, "slot " + std::to_string(i) + " size " + std::to_string(slot.size) +
                                                   " capacity " + std::to_string(slot.capacity));
        sum += hv::slotHeldBytes(slot.capacity);
        FUZZ_CHECK(slot.arrivedBytes <= slot.size, "slot " + std::to_string(i) + " arrived " +
                                                       std::to_string(slot.arrivedBytes) + " of " + std::to_string(slot.size));
    }
    FUZZ_CHECK(sum == slots.heldBytes(), std::to_string(sum) + " held as " + std::to_string(slots.heldBytes()));
    FUZZ_CHECK(slots.heldBytes() <= hv::ReassemblySlots::kMaxHeldBytes, std::to_string(slots.heldBytes()));
}

// Adds one datagram and follows what each slot collected since it last
// started over; a completed message must have all of its bytes.
class WatchedSlots {
public:
    std::optional<hv::ReassembledMessage> add(const Bytes& datagram) {
        const std::optional<hvtest::wire::Datagram> header = hvtest::wire::parseDatagram(datagram);
        std::uint32_t before = 0;
        if (header) before = m_slots.slot(header->index).fragments;
        std::optional<hv::ReassembledMessage> message = m_slots.reassemble(datagram);

        if (header) {
            const std::uint32_t after = m_slots.slot(header->index).fragments;
            Coverage& coverage = m_coverage[header->index];
            // One fragment since the start over: this one alone; one more
            // than before: this one added; otherwise it was not taken.
            if (after == 1) coverage.clear();
            if (after == 1 || after == before + 1)
                coverage.add(header->offset, std::uint64_t{header->offset} + header->fragment.size());
        }
        for (int i = 0; i < 256; ++i)
            if (m_slots.slot(static_cast<std::uint8_t>(i)).fragments == 0) m_coverage[i].clear();
        checkMemory(m_slots);

        if (message) {
            FUZZ_CHECK(header, "a message from a datagram without a header");
            checkMessage(*message);
            const std::uint64_t size = std::uint64_t{message->header.payloadSize} + hv::kCommandHeaderSize;
            FUZZ_CHECK(m_coverage[header->index].covers(size),
                       "message " + std::to_string(header->index) + " of " + std::to_string(size) +
                           " bytes completed with only" + m_coverage[header->index].describe());
        }
        return message;
    }

private:
    hv::ReassemblySlots m_slots;
    Coverage m_coverage[256];
};

void datagrams(Input& in) {
    WatchedSlots slots;
    while (!in.empty()) slots.add(in.sized());
}

// --- Round trip

struct Cut {
    std::vector<Bytes> datagrams;
    std::vector<std::uint32_t> offsets;
    std::vector<std::size_t> lengths;
};

Cut cutMessage(const Bytes& whole, std::size_t cut1, std::size_t cut2, hv::MessageCounter& counter,
               const std::vector<std::int32_t>& mtus) {
    const hv::Source sources[3] = {
        {whole.data(), static_cast<std::uint32_t>(cut1)},
        {whole.data() + cut1, static_cast<std::uint32_t>(cut2 - cut1)},
        {whole.data() + cut2, static_cast<std::uint32_t>(whole.size() - cut2)},
    };
    const hv::MessageCounter stamped = counter;
    hv::DatagramMarshaller marshaller;
    marshaller.init(counter, sources, 3);
    FUZZ_CHECK(counter.index == static_cast<std::uint8_t>(stamped.index + 1) &&
                   counter.generation == static_cast<std::uint8_t>(stamped.generation + (stamped.index == 255 ? 1 : 0)),
               "counter " + std::to_string(stamped.index) + "/" + std::to_string(stamped.generation) + " became " +
                   std::to_string(counter.index) + "/" + std::to_string(counter.generation));

    Cut out;
    std::uint32_t expectedOffset = 0;
    for (std::size_t n = 0;; ++n) {
        FUZZ_CHECK(n <= whole.size(), "more datagrams than bytes");
        const std::int32_t mtu = mtus[n % mtus.size()];
        const hv::Fragment fragment = marshaller.next(mtu);
        const std::int32_t room = std::clamp<std::int32_t>(mtu, hv::kDatagramHeaderSize + 1, hv::kDatagramBufferSize);
        FUZZ_CHECK(fragment.length > static_cast<std::int32_t>(hv::kDatagramHeaderSize) && fragment.length <= room,
                   "datagram of " + std::to_string(fragment.length) + " bytes for payload MTU " + std::to_string(mtu));
        const Bytes datagram(marshaller.datagram(), marshaller.datagram() + fragment.length);
        const std::optional<hvtest::wire::Datagram> parsed = hvtest::wire::parseDatagram(datagram);
        FUZZ_CHECK(parsed, "datagram " + std::to_string(n) + " without a header");
        FUZZ_CHECK(parsed->index == stamped.index && parsed->generation == stamped.generation &&
                       parsed->offset == expectedOffset,
                   "datagram " + std::to_string(n) + " at offset " + std::to_string(parsed->offset) + ", expected " +
                       std::to_string(expectedOffset));
        FUZZ_CHECK(std::equal(parsed->fragment.begin(), parsed->fragment.end(), whole.begin() + expectedOffset),
                   "datagram " + std::to_string(n) + " does not carry the message's bytes");
        out.datagrams.push_back(datagram);
        out.offsets.push_back(parsed->offset);
        out.lengths.push_back(parsed->fragment.size());
        expectedOffset += static_cast<std::uint32_t>(parsed->fragment.size());
        FUZZ_CHECK(fragment.last == (expectedOffset == whole.size()),
                   "last flag " + std::to_string(fragment.last) + " at " + std::to_string(expectedOffset));
        if (fragment.last) break;
    }
    return out;
}

void roundTrip(Input& in) {
    const std::uint8_t command = in.u8();
    const std::size_t payloadSize = std::size_t{in.u16()} % 8192 + 1;
    hv::MessageCounter counter{in.u8(), in.u8()};
    const std::size_t whole = hv::kCommandHeaderSize + payloadSize;
    std::size_t cut1 = in.u8() * whole / 256;
    std::size_t cut2 = in.u8() * whole / 256;
    if (cut1 > cut2) std::swap(cut1, cut2);
    std::vector<std::int32_t> mtus;
    for (int n = std::max(1, in.u8() % 8); n > 0; --n) mtus.push_back(static_cast<std::int32_t>(in.u16() % 2100));

    Bytes message(whole);
    hv::writeCommandHeader(message.data(), hv::CommandHeader{command, static_cast<std::uint32_t>(payloadSize)});
    for (std::size_t i = hv::kCommandHeaderSize; i < whole; ++i)
        message[i] = static_cast<std::uint8_t>(i * 131 + command);

    const std::uint8_t index = counter.index;
    const Cut cut = cutMessage(message, cut1, cut2, counter, mtus);

    WatchedSlots slots;
    Coverage arrived;
    bool completed = false;
    while (!in.empty()) {
        const std::uint8_t step = in.u8();
        if (step & 0x80) {
            // A stranger's datagram for another slot, kept small so that the
            // memory bound never discards the message under test.
            Bytes d = in.sized();
            if (d.size() < hv::kDatagramHeaderSize) continue;
            if (d[0] == index) d[0] = static_cast<std::uint8_t>(index + 1);
            d[4] = 0;
            d[5] = 0;
            d[3] &= 0x3F;
            slots.add(d);
            continue;
        }
        const std::size_t n = step % cut.datagrams.size();
        const bool wasComplete = arrived.covers(whole);
        arrived.add(cut.offsets[n], cut.offsets[n] + cut.lengths[n]);
        const std::optional<hv::ReassembledMessage> out = slots.add(cut.datagrams[n]);
        if (out) {
            FUZZ_CHECK(out->header.command == command && out->header.payloadSize == payloadSize,
                       "header " + std::to_string(out->header.command) + "/" + std::to_string(out->header.payloadSize));
            FUZZ_CHECK(std::equal(out->payload.begin(), out->payload.end(),
                                  message.begin() + static_cast<std::ptrdiff_t>(hv::kCommandHeaderSize)),
                       "payload differs");
        }
        if (!completed) {
            // The first completion comes with the last missing byte, unless
            // the header fails the checks.
            const bool expected = command <= hv::kMaxCommandType && !wasComplete && arrived.covers(whole);
            FUZZ_CHECK(out.has_value() == expected,
                       std::string(out ? "completed" : "not completed") + " after datagram " + std::to_string(n) +
                           " of " + std::to_string(cut.datagrams.size()) + ", arrived" + arrived.describe());
            completed = out.has_value();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Input in(data + 1, size - 1);
    if (data[0] % 2 == 0)
        datagrams(in);
    else
        roundTrip(in);
    return 0;
}
