// The agent's end of the reliable terminal stream: it takes the peer's
// messages (terminal input as SynStream segments, acknowledgements of its
// own segments, window sizes as Syn commands on channel 0) and produces the
// messages that are due (SynAck, SynStreamAck, its own segments). It does no
// I/O: the caller moves messages in and out, one message per datagram.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stream_codec.h"

namespace fake_agent {

class StreamPeer {
 public:
  struct Options {
    uint64_t resendMs = 200;     // an unacknowledged segment goes out again after this
    size_t maxInFlight = 256;    // segments sent and not yet acknowledged
    // A new segment goes out only while its seq is fewer than this many
    // after the oldest unacknowledged one: the receiver tells new from old
    // by 16-bit serial arithmetic, so a segment 32,768 or more past a
    // segment it still waits for would look like an old repeat to it, be
    // acknowledged and thrown away.
    uint16_t maxSpan = 16384;
  };
  StreamPeer() : StreamPeer(Options{}) {}
  explicit StreamPeer(Options options) : options_(options) {}

  // Acts on one complete message from the peer (a Batch included).
  void receive(const Message& message);

  // Terminal input that has arrived in order since the last call.
  Bytes takeInput();
  // The newest window size received since the last call.
  std::optional<WindowSize> takeWindowSize();

  // Queues terminal output; it is cut into segments of at most 255 bytes.
  void send(const uint8_t* data, size_t length);
  // The messages due at nowMs, each encoded and at most maxMessage bytes long
  // (maxMessage must leave room for a batch of one segment: at least 268).
  std::vector<Bytes> due(uint64_t nowMs, size_t maxMessage);
  // Everything sent has been acknowledged and nothing waits to be sent.
  bool idle() const { return outgoing_.empty() && acksDue_.empty() && synAcksDue_.empty(); }

  uint64_t malformedMessages() const { return malformed_; }
  uint64_t resentSegments() const { return resent_; }

 private:
  struct Outgoing {
    uint16_t seq;
    Bytes data;
    bool sent = false;
    uint64_t lastSentMs = 0;
  };
  void receiveOne(const Message& message, bool insideBatch);
  void receiveSegments(const Bytes& payload);
  void receiveAcks(const Bytes& payload);
  void receiveSyn(const Bytes& payload);

  Options options_;
  // Receiving side.
  uint16_t lastDelivered_ = 0xFFFF;
  std::unordered_map<uint16_t, Bytes> pending_;
  std::vector<uint16_t> acksDue_;
  std::vector<std::pair<uint8_t, uint8_t>> synAcksDue_;
  std::optional<uint8_t> lastSynSeq_;
  std::optional<WindowSize> windowSize_;
  Bytes input_;
  // Sending side, in sequence order.
  uint16_t nextSeq_ = 0;
  std::deque<Outgoing> outgoing_;
  uint64_t malformed_ = 0;
  uint64_t resent_ = 0;
};

}  // namespace fake_agent
