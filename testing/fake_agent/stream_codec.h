// The stream protocol's framing as the agent speaks it inside DTLS: every
// datagram starts with [u8 message index][u8 generation][u32 offset], every
// message with [u8 type][u32 payload size], all little-endian; batches carry
// whole messages one after the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace fake_agent {

enum MessageType : uint8_t {
  kSyn = 4,
  kSynAck = 5,
  kSynStream = 6,
  kSynStreamAck = 7,
  kBatch = 8,
};

constexpr size_t kDatagramHeaderSize = 6;
constexpr size_t kCommandHeaderSize = 5;
constexpr uint32_t kMaxOffset = 0x1000000;
constexpr uint32_t kMaxPayloadSize = 0x1000000;
constexpr uint8_t kMaxMessageType = 10;
constexpr size_t kMaxSegmentSize = 255;

using Bytes = std::vector<uint8_t>;

struct Message {
  uint8_t type = 0;
  Bytes payload;
};

// [type][u32 size][payload]
Bytes encodeMessage(uint8_t type, const Bytes& payload);
// A Batch message holding the given encoded messages.
Bytes encodeBatch(const std::vector<Bytes>& messages);
// The messages of a Batch payload; nothing when one would run past its end.
std::optional<std::vector<Message>> splitBatch(const Bytes& payload);

struct Segment {
  uint16_t seq = 0;
  Bytes data;  // 1..255 bytes
};
Bytes encodeSegments(const std::vector<Segment>& segments);
std::optional<std::vector<Segment>> decodeSegments(const Bytes& payload);

Bytes encodeAcks(const std::vector<uint16_t>& seqs);
std::optional<std::vector<uint16_t>> decodeAcks(const Bytes& payload);

struct SynCommand {
  uint8_t channel = 0;
  uint8_t seq = 0;
  Bytes command;
};
std::optional<SynCommand> decodeSyn(const Bytes& payload);
Bytes encodeSyn(uint8_t channel, uint8_t seq, const Bytes& command);
Bytes encodeSynAck(const std::vector<std::pair<uint8_t, uint8_t>>& pairs);

struct WindowSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
};
// The channel-0 command: [u16 cols][u16 rows].
std::optional<WindowSize> decodeWindowSize(const Bytes& command);
Bytes encodeWindowSize(WindowSize size);

// Numbers messages: index 0..255, generation counts the index's wraps.
class MessageCounter {
 public:
  std::pair<uint8_t, uint8_t> next();

 private:
  uint8_t index_ = 0;
  uint8_t generation_ = 0;
};

// Cuts one encoded message into datagrams of at most datagramSize bytes.
std::vector<Bytes> fragmentMessage(std::pair<uint8_t, uint8_t> number, const Bytes& message,
                                   size_t datagramSize);

// Puts datagrams back together into messages, one slot per message index.
// A slot follows the newest generation it has seen; fragments of older
// generations and repeats of a delivered message are dropped. Messages being
// collected hold at most maxBuffered bytes together; fragments beyond that
// are dropped (the peer resends what goes unacknowledged).
class Reassembler {
 public:
  explicit Reassembler(size_t maxBuffered = 64u << 20) : maxBuffered_(maxBuffered) {}

  // The message that this datagram completes, if it is valid.
  std::optional<Message> add(const uint8_t* datagram, size_t length);

 private:
  struct Slot {
    uint8_t generation = 255;
    bool done = false;
    Bytes buffer;
    std::vector<std::pair<uint32_t, uint32_t>> covered;  // sorted, disjoint [begin, end)
  };
  static void cover(Slot& slot, uint32_t begin, uint32_t end);
  static bool coveredFromStart(const Slot& slot, uint32_t end);
  void release(Slot& slot);

  size_t maxBuffered_;
  size_t buffered_ = 0;
  std::array<Slot, 256> slots_;
};

}  // namespace fake_agent
