// Framing of the stream protocol inside the DTLS session. Every DTLS record
// is one datagram: a DatagramHeader and one fragment of a message. A message
// is a CommandHeader and its payload; messages larger than one datagram are
// cut by the DatagramMarshaller and put back together by the reassembly
// slots, one slot per message index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/byte_reader.h"

namespace hv {

enum class CommandType : uint8_t {
    Syn = 4,
    SynAck = 5,
    SynStream = 6,
    SynStreamAck = 7,
    Batch = 8,
};

constexpr size_t kDatagramHeaderSize = 6;
constexpr size_t kCommandHeaderSize = 5;
constexpr uint32_t kMaxDatagramOffset = 0x1000000;
constexpr uint32_t kMaxPayloadSize = 0x1000000;
constexpr uint8_t kMaxCommandType = 10;
// Size of the datagram buffers on both sides; no path offers more.
constexpr int32_t kDatagramBufferSize = 2048;

struct DatagramHeader {
    uint8_t messageIndex = 0;
    uint8_t generation = 0;
    uint32_t offset = 0;
};

struct CommandHeader {
    uint8_t command = 0;
    uint32_t payloadSize = 0;
};

// Each reads one header from the front of reader; nothing, with the reader
// where it was, when the bytes are not all there.
std::optional<DatagramHeader> readDatagramHeader(ByteReader& reader);
std::optional<CommandHeader> readCommandHeader(ByteReader& reader);
void writeCommandHeader(uint8_t* at, const CommandHeader& header);

bool sanitizeDatagramHeader(const DatagramHeader& header);
bool sanitizeCommandHeader(const CommandHeader& header);
bool sanitizeScreenSize(int32_t left, int32_t top, int32_t right, int32_t bottom);

// One part of an outgoing message.
struct Source {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

struct MessageCounter {
    uint8_t index = 0;
    uint8_t generation = 0;
};

// One datagram filled by DatagramMarshaller::next.
struct Fragment {
    int32_t length = 0;  // bytes of the datagram, header included
    bool last = false;   // it holds the message's last byte
};

class DatagramMarshaller {
public:
    // Starts a message made of count sources, stamps it with the counter's
    // index and generation and advances the counter. The sources must stay
    // valid until the message's last datagram has been taken.
    void init(MessageCounter& counter, const Source* sources, int32_t count);
    // Fills the datagram with the next fragment.
    Fragment next(int32_t payloadMtu);
    const uint8_t* datagram() const { return m_datagram; }
    void clear();

private:
    uint8_t m_datagram[kDatagramBufferSize] = {};
    const Source* m_sources = nullptr;
    int32_t m_count = 0;
    int32_t m_current = 0;
    int64_t m_total = 0;
    int64_t m_finished = 0;
    int64_t m_position = 0;
};

struct ReassemblySlot {
    uint8_t generation = 255;
    uint64_t collectedBytes = 0;  // fragment lengths since the restart, repeats included
    uint64_t arrivedBytes = 0;    // bytes of [0, size) that arrived since the restart, each once
    uint32_t fragments = 0;
    std::unique_ptr<uint8_t[]> buffer;  // capacity bytes, at least kCommandHeaderSize
    // One bit per buffer byte: whether it arrived since the restart.
    std::unique_ptr<uint64_t[]> arrived;
    size_t capacity = 0;
    size_t size = kCommandHeaderSize;  // largest fragment end since the restart
};

// What a slot of this capacity holds: its buffer and its arrival bits.
constexpr size_t slotHeldBytes(size_t capacity) { return capacity + (capacity + 63) / 64 * sizeof(uint64_t); }

struct ReassembledMessage {
    CommandHeader header;
    std::span<const uint8_t> payload;  // valid until the next reassemble call
    uint32_t fragments = 0;
};

// The 256 slots of incoming messages, one per message index. Memory held at a
// peer's request is bounded: a slot releases a large buffer as soon as its
// message is finished or restarted, and all slots together never hold more
// than kMaxHeldBytes; when a fragment would pass that bound, the oldest
// incomplete messages are discarded to make room. A message is complete only
// once each of its bytes has arrived: repeated or overlapping fragments add
// nothing, so a peer cannot make a message complete with a hole in it.
class ReassemblySlots {
public:
    // Two messages of the largest size, each with one datagram past it.
    static constexpr size_t kMaxHeldBytes =
        2 * slotHeldBytes(static_cast<size_t>(kMaxDatagramOffset) + static_cast<size_t>(kDatagramBufferSize));
    // A slot keeps a buffer up to this size between messages.
    static constexpr size_t kRetainedCapacity = static_cast<size_t>(kDatagramBufferSize);

    ReassemblySlots();
    ReassemblySlots(const ReassemblySlots&) = delete;
    ReassemblySlots& operator=(const ReassemblySlots&) = delete;

    // Adds one received datagram; the message when it completed a valid one.
    std::optional<ReassembledMessage> reassemble(std::span<const uint8_t> datagram);
    // Restarts all slots (generation 255, nothing collected).
    void resetReassembly();
    // Lets go of the message the last reassemble call completed.
    void releaseFinished();

    size_t heldBytes() const { return m_heldBytes; }
    const ReassemblySlot& slot(uint8_t index) const { return m_slots[index]; }

private:
    void restart(ReassemblySlot& slot, uint8_t generation);
    bool makeRoom(uint8_t index, size_t end);
    void evictOldest(uint16_t incomingPosition, uint8_t keep);

    std::array<ReassemblySlot, 256> m_slots;
    size_t m_heldBytes = 0;  // slotHeldBytes of every slot's capacity, summed
    int m_finishedSlot = -1;
};

}  // namespace hv
