/*
 * Reads, checks and writes the little-endian datagram and command headers, cuts an outgoing
 * message into datagrams and puts incoming datagrams back into messages. The marshaller walks its
 * sources in order, keeping the bytes of finished sources plus its position in the current one, so
 * each datagram's offset is the message byte it starts at. Reassembly copies each fragment into
 * the slot of its message index at its offset and sets one arrival bit per byte. It reports the
 * message once every byte of [0, size) has arrived and size covers the header plus the declared
 * payload. The completed slot is restarted at the start of the next reassemble call.
 */
#include "stream/datagram_marshaller.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/little_endian.h"
#include "base/log.h"
#include "base/programming_error.h"
#include "base/serial_arithmetic.h"

namespace hv {

namespace {

// A slot never needs more than the largest message.
constexpr size_t kSlotGrowthCap = static_cast<size_t>(kMaxPayloadSize) + kCommandHeaderSize;

// Index in the low byte and generation in the high one, so positions follow sending order: index
// 255 of generation 3 is 0x03FF, and index 0 of generation 4, which init hands out next, is
// 0x0400.
uint16_t messagePosition(uint8_t generation, uint8_t index) {
    return static_cast<uint16_t>((generation << 8) | index);
}

// Rounded up: 5 bytes need one word, 65 need two.
size_t arrivalWords(size_t bytes) { return (bytes + 63) / 64; }

// Marks bytes [from, to) as arrived; answers how many had not yet.
uint64_t markArrived(uint64_t* words, size_t from, size_t to) {
    uint64_t added = 0;
    for (size_t i = from; i < to; ++i) {
        uint64_t& word = words[i / 64];
        const uint64_t bit = uint64_t{1} << (i % 64);
        // A byte already marked adds nothing, so a repeated fragment does not raise the count
        // twice.
        if ((word & bit) == 0) {
            word |= bit;
            ++added;
        }
    }
    return added;
}

}  // namespace

std::optional<DatagramHeader> readDatagramHeader(ByteReader& reader) {
    // Reading goes through a copy that is assigned back only after the index, the generation and
    // the 32-bit offset have all been read, six bytes in all.
    ByteReader at = reader;
    DatagramHeader header;
    if (!at.readU8(header.messageIndex) || !at.readU8(header.generation) ||
        !at.readU32le(header.offset))
        return std::nullopt;
    reader = at;
    return header;
}

std::optional<CommandHeader> readCommandHeader(ByteReader& reader) {
    ByteReader at = reader;
    CommandHeader header;
    if (!at.readU8(header.command) || !at.readU32le(header.payloadSize)) return std::nullopt;
    reader = at;
    return header;
}

void writeCommandHeader(uint8_t* at, const CommandHeader& header) {
    at[0] = header.command;
    // The payload size follows the command byte as four little-endian bytes, making the five-byte
    // head.
    storeLe32(at + 1, header.payloadSize);
}

bool sanitizeDatagramHeader(const DatagramHeader& header) {
    if (header.offset > kMaxDatagramOffset) {
        logMessage("Could not sanitize DatagramHeader offset: %i", static_cast<int>(header.offset));
        return false;
    }
    return true;
}

bool sanitizeCommandHeader(const CommandHeader& header) {
    if (header.command > kMaxCommandType) {
        logMessage("Could not sanitize Command: %i", static_cast<int>(header.command));
        return false;
    }
    // Zero is refused as well as sizes past the maximum.
    if (header.payloadSize == 0 || header.payloadSize > kMaxPayloadSize) {
        logMessage("Could not sanitize CommandHeader payloadSize: %i",
                   static_cast<int>(header.payloadSize));
        return false;
    }
    return true;
}

bool sanitizeScreenSize(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    // Width and height are computed in 64 bits, so extreme coordinates cannot overflow the
    // subtraction; each axis is held to 8192 on its own.
    int64_t width = static_cast<int64_t>(right) - left;
    int64_t height = static_cast<int64_t>(bottom) - top;
    if (width > 8192) {
        logMessage("Could not sanitize screenwidth: %i", static_cast<int>(width));
        return false;
    }
    if (height > 8192) {
        logMessage("Could not sanitize screenHeight: %i", static_cast<int>(height));
        return false;
    }
    return true;
}

void DatagramMarshaller::init(MessageCounter& counter, const Source* sources, int32_t count) {
    if (sources == nullptr) programmingError("DatagramMarshaller called with nullptr");
    m_sources = sources;
    // A negative count is taken as no sources.
    m_count = count < 0 ? 0 : count;
    // Index and generation are written once per message; next rewrites only the offset bytes after
    // them.
    m_datagram[0] = counter.index;
    m_datagram[1] = counter.generation;
    m_finished = 0;
    m_position = 0;
    m_current = 0;
    m_total = 0;
    // A message whose total is zero is finished by its first datagram, which then carries only the
    // header.
    for (int32_t i = 0; i < m_count; ++i) m_total += sources[i].length;
    // The generation advances as the index wraps from 255 to 0, so index 255 of generation 2 is
    // followed by index 0 of generation 3.
    if (counter.index == 255) ++counter.generation;
    ++counter.index;
}

Fragment DatagramMarshaller::next(int32_t payloadMtu) {
    if (m_sources == nullptr) programmingError("DatagramMarshaller called with m_sources as nullptr");
    // The datagram buffer bounds what one datagram can carry whatever the
    // path claims.
    const int64_t mtu = std::clamp<int64_t>(payloadMtu, kDatagramHeaderSize + 1, kDatagramBufferSize);
    // Payload space per datagram: a payloadMtu of 1400 leaves 1394 bytes.
    const int64_t room = mtu - static_cast<int64_t>(kDatagramHeaderSize);
    // Bytes of finished sources plus the position in the current one: the message byte this
    // datagram starts at.
    storeLe32(m_datagram + 2, static_cast<uint32_t>(m_finished + m_position));
    int64_t written = 0;
    while (m_current < m_count) {
        const Source& source = m_sources[m_current];
        // Takes the smaller of what is left of the source and what is left of the room, so one
        // datagram can span several sources, such as a Batch head and the messages after it.
        int64_t take = std::min<int64_t>(source.length - m_position, room - written);
        if (take > 0) {
            std::memcpy(m_datagram + kDatagramHeaderSize + written, source.data + m_position,
                        static_cast<size_t>(take));
            m_position += take;
            written += take;
        }
        // A finished source moves its length into m_finished; an empty source is passed over
        // without writing.
        if (m_position >= source.length) {
            m_finished += source.length;
            m_position = 0;
            ++m_current;
        }
        // Ends when the datagram is full or the whole message has been taken; the source just
        // finished has already been stepped past.
        if (written >= room || m_finished >= m_total) break;
    }
    return Fragment{static_cast<int32_t>(written + static_cast<int64_t>(kDatagramHeaderSize)),
                    m_finished >= m_total};
}

// After clear, next stops at its null-sources check until init is called again.
void DatagramMarshaller::clear() {
    m_sources = nullptr;
    m_count = 0;
    m_current = 0;
    m_total = 0;
    m_finished = 0;
    m_position = 0;
}

ReassemblySlots::ReassemblySlots() {
    for (ReassemblySlot& slot : m_slots) {
        // Each slot starts with a zero-filled buffer the size of a command header and cleared
        // arrival bits; m_heldBytes counts all 256 of them.
        slot.buffer.reset(new uint8_t[kCommandHeaderSize]());
        slot.arrived.reset(new uint64_t[arrivalWords(kCommandHeaderSize)]());
        slot.capacity = kCommandHeaderSize;
        m_heldBytes += slotHeldBytes(slot.capacity);
    }
}

void ReassemblySlots::restart(ReassemblySlot& slot, uint8_t generation) {
    slot.generation = generation;
    slot.collectedBytes = 0;
    slot.arrivedBytes = 0;
    slot.fragments = 0;
    // The old size bounds which arrival words can hold set bits, so only those words are cleared.
    const size_t used = slot.size;
    slot.size = kCommandHeaderSize;
    // A buffer grown past kRetainedCapacity is let go and replaced by the minimal one, taking its
    // bytes off m_heldBytes; a smaller one is kept and reused.
    if (slot.capacity > kRetainedCapacity) {
        m_heldBytes -= slotHeldBytes(slot.capacity);
        slot.buffer.reset(new uint8_t[kCommandHeaderSize]);
        slot.arrived.reset(new uint64_t[arrivalWords(kCommandHeaderSize)]());
        slot.capacity = kCommandHeaderSize;
        m_heldBytes += slotHeldBytes(slot.capacity);
    } else {
        std::fill_n(slot.arrived.get(), arrivalWords(used), 0);
    }
    // The head is zeroed so the next header read in this slot finds none of the previous message's
    // bytes.
    std::memset(slot.buffer.get(), 0, kCommandHeaderSize);
}

void ReassemblySlots::resetReassembly() {
    // All slots go back to generation 255, the value a slot starts with.
    for (ReassemblySlot& slot : m_slots) restart(slot, 255);
    m_finishedSlot = -1;
}

void ReassemblySlots::releaseFinished() {
    if (m_finishedSlot < 0) return;
    ReassemblySlot& slot = m_slots[static_cast<size_t>(m_finishedSlot)];
    // Restarted under its own generation, which lets a large buffer go before the next datagram is
    // handled.
    restart(slot, slot.generation);
    m_finishedSlot = -1;
}

void ReassemblySlots::evictOldest(uint16_t incomingPosition, uint8_t keep) {
    int best = -1;
    int bestAge = 0;
    for (int i = 0; i < 256; ++i) {
        const ReassemblySlot& slot = m_slots[static_cast<size_t>(i)];
        // Only slots holding more than kRetainedCapacity are candidates, as only their restart
        // lowers m_heldBytes; the slot being grown is skipped.
        if (i == keep || slot.capacity <= kRetainedCapacity) continue;
        // Positive: the slot's message was sent before the incoming one.
        int age = static_cast<int16_t>(static_cast<uint16_t>(
            incomingPosition - messagePosition(slot.generation, static_cast<uint8_t>(i))));
        // Age is the 16-bit difference read as signed: incoming 0x0400 against a slot at 0x03F0
        // gives 16. On equal ages the lower index is kept.
        if (best < 0 || age > bestAge) {
            best = i;
            bestAge = age;
        }
    }
    // With no candidate m_heldBytes stays unchanged, which stops the caller's loop.
    if (best < 0) return;
    logMessage("Reassembly memory bound reached, discarding incomplete message %i", best);
    ReassemblySlot& slot = m_slots[static_cast<size_t>(best)];
    restart(slot, slot.generation);
}

bool ReassemblySlots::makeRoom(uint8_t index, size_t end) {
    ReassemblySlot& slot = m_slots[index];
    // Whether swapping this slot's buffer for one of the given capacity keeps all slots within
    // kMaxHeldBytes.
    auto fits = [&](size_t capacity) {
        return m_heldBytes - slotHeldBytes(slot.capacity) + slotHeldBytes(capacity) <= kMaxHeldBytes;
    };
    // Grow geometrically so that a large message arriving in order is not
    // copied once per fragment.
    size_t wanted = std::max(end, std::min(slot.capacity * 2, kSlotGrowthCap));
    // Capacity 2048 and end 3000 ask for 4096 first; if that would pass the bound, exactly 3000 is
    // tried.
    if (!fits(wanted)) wanted = end;
    const uint16_t position = messagePosition(slot.generation, index);
    // The oldest other messages are discarded one at a time until the buffer fits; a round that
    // frees nothing ends the loop.
    while (!fits(wanted)) {
        size_t before = m_heldBytes;
        evictOldest(position, index);
        if (m_heldBytes == before) break;
    }
    if (!fits(wanted)) return false;
    // The buffer is not cleared: only bytes that arrived are ever read, so a
    // peer's claim to a large message costs memory only as its bytes come.
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[wanted]);
    std::unique_ptr<uint64_t[]> grownArrived(new (std::nothrow) uint64_t[arrivalWords(wanted)]());
    // A failed allocation leaves the slot as it was, and the datagram is dropped.
    if (!grown || !grownArrived) {
        logMessage("Could not grow reassembly buffer to %zu bytes", wanted);
        return false;
    }
    // Only bytes up to size and their arrival words are carried over; the rest of the new bitmap
    // starts zeroed.
    std::memcpy(grown.get(), slot.buffer.get(), slot.size);
    std::copy_n(slot.arrived.get(), arrivalWords(slot.size), grownArrived.get());
    m_heldBytes = m_heldBytes - slotHeldBytes(slot.capacity) + slotHeldBytes(wanted);
    slot.buffer = std::move(grown);
    slot.arrived = std::move(grownArrived);
    slot.capacity = wanted;
    return true;
}

std::optional<ReassembledMessage> ReassemblySlots::reassemble(std::span<const uint8_t> datagram) {
    // The message completed by the previous call is released first, which is why its payload span
    // lasts only until here.
    releaseFinished();
    ByteReader reader(datagram);
    const std::optional<DatagramHeader> header = readDatagramHeader(reader);
    if (!header || !sanitizeDatagramHeader(*header)) return std::nullopt;

    ReassemblySlot& slot = m_slots[header->messageIndex];
    // A newer generation at this index is a new message and discards the slot's partial content;
    // an equal or older one is collected into what the slot holds.
    if (seq8Newer(header->generation, slot.generation)) restart(slot, header->generation);

    const std::span<const uint8_t> fragment = reader.rest();
    const size_t end = static_cast<size_t>(header->offset) + fragment.size();
    // size only grows; a fragment ending before it lands inside a buffer already at least size
    // long.
    if (end >= slot.size) {
        // If no room can be made the datagram is dropped and the slot keeps what it had.
        if (end > slot.capacity && !makeRoom(header->messageIndex, end)) return std::nullopt;
        slot.size = end;
    }
    if (!fragment.empty()) std::memcpy(slot.buffer.get() + header->offset, fragment.data(), fragment.size());
    slot.collectedBytes += fragment.size();
    slot.arrivedBytes += markArrived(slot.arrived.get(), header->offset, end);
    ++slot.fragments;

    // Complete only when every byte up to the end of the payload arrived:
    // the arrived bytes of [0, size) are counted once each, so repeated or
    // overlapping fragments cannot stand in for a missing one.
    ByteReader collected(slot.buffer.get(), slot.size);
    // The header is read from the slot's first five bytes whether or not they arrived; the
    // arrivedBytes check below refuses the message until they have.
    const std::optional<CommandHeader> command = readCommandHeader(collected);
    if (!command) return std::nullopt;
    const uint64_t messageSize = static_cast<uint64_t>(command->payloadSize) + kCommandHeaderSize;
    // A payloadSize of 100 gives messageSize 105: complete once size is at least 105 and every one
    // of those size bytes arrived. A size past 105 is allowed, and the payload is cut to 100.
    if (command->payloadSize == 0 || slot.size < messageSize || slot.arrivedBytes < slot.size)
        return std::nullopt;

    // Marked finished before the command is checked, so a complete but invalid message is also
    // released at the next call.
    m_finishedSlot = header->messageIndex;
    if (!sanitizeCommandHeader(*command)) return std::nullopt;
    ReassembledMessage message;
    message.header = *command;
    message.payload = collected.rest().first(command->payloadSize);
    message.fragments = slot.fragments;
    return message;
}

}  // namespace hv
