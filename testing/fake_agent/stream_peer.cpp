#include "stream_peer.h"

#include <algorithm>

namespace fake_agent {

namespace {
// a comes after b in 16-bit serial arithmetic.
bool after16(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) > 0; }
bool after8(uint8_t a, uint8_t b) { return int8_t(uint8_t(a - b)) > 0; }
}  // namespace

void StreamPeer::receive(const Message& message) { receiveOne(message, false); }

void StreamPeer::receiveOne(const Message& message, bool insideBatch) {
  switch (message.type) {
    case kBatch:
      if (insideBatch) {
        ++malformed_;
        return;
      }
      if (auto parts = splitBatch(message.payload)) {
        for (const auto& part : *parts) receiveOne(part, true);
      } else {
        ++malformed_;
      }
      return;
    case kSynStream:
      receiveSegments(message.payload);
      return;
    case kSynStreamAck:
      receiveAcks(message.payload);
      return;
    case kSyn:
      receiveSyn(message.payload);
      return;
    default:
      ++malformed_;
  }
}

void StreamPeer::receiveSegments(const Bytes& payload) {
  auto segments = decodeSegments(payload);
  if (!segments) {
    ++malformed_;
    return;
  }
  for (auto& s : *segments) {
    if (after16(s.seq, lastDelivered_)) pending_.emplace(s.seq, std::move(s.data));
    // Acknowledged every time: the peer's earlier acknowledgement may be lost.
    if (std::find(acksDue_.begin(), acksDue_.end(), s.seq) == acksDue_.end()) acksDue_.push_back(s.seq);
  }
  for (auto it = pending_.find(uint16_t(lastDelivered_ + 1)); it != pending_.end();
       it = pending_.find(uint16_t(lastDelivered_ + 1))) {
    input_.insert(input_.end(), it->second.begin(), it->second.end());
    lastDelivered_ = it->first;
    pending_.erase(it);
  }
}

void StreamPeer::receiveAcks(const Bytes& payload) {
  auto seqs = decodeAcks(payload);
  if (!seqs) {
    ++malformed_;
    return;
  }
  for (uint16_t seq : *seqs) {
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                           [&](const Outgoing& o) { return o.sent && o.seq == seq; });
    if (it != outgoing_.end()) outgoing_.erase(it);
  }
}

void StreamPeer::receiveSyn(const Bytes& payload) {
  auto syn = decodeSyn(payload);
  if (!syn) {
    ++malformed_;
    return;
  }
  const auto pair = std::make_pair(syn->channel, syn->seq);
  if (std::find(synAcksDue_.begin(), synAcksDue_.end(), pair) == synAcksDue_.end()) synAcksDue_.push_back(pair);
  if (syn->channel != 0) return;
  // Resent commands repeat their seq: act on each command once.
  if (lastSynSeq_ && !after8(syn->seq, *lastSynSeq_)) return;
  if (auto size = decodeWindowSize(syn->command)) {
    lastSynSeq_ = syn->seq;
    windowSize_ = size;
  } else {
    ++malformed_;
  }
}

Bytes StreamPeer::takeInput() { return std::exchange(input_, {}); }

std::optional<WindowSize> StreamPeer::takeWindowSize() { return std::exchange(windowSize_, std::nullopt); }

void StreamPeer::send(const uint8_t* data, size_t length) {
  for (size_t at = 0; at < length; at += kMaxSegmentSize) {
    const size_t n = std::min(kMaxSegmentSize, length - at);
    outgoing_.push_back(Outgoing{nextSeq_++, Bytes(data + at, data + at + n)});
  }
}

std::vector<Bytes> StreamPeer::due(uint64_t nowMs, size_t maxMessage) {
  // Sub-messages are kept 5 bytes below the limit so that any of them fits a
  // batch alone.
  const size_t subLimit = maxMessage - kCommandHeaderSize;
  std::vector<Bytes> subs;

  if (!synAcksDue_.empty()) {
    subs.push_back(encodeSynAck(synAcksDue_));
    synAcksDue_.clear();
  }
  const size_t acksPerMessage = (subLimit - kCommandHeaderSize) / 2;
  for (size_t at = 0; at < acksDue_.size(); at += acksPerMessage) {
    const size_t n = std::min(acksPerMessage, acksDue_.size() - at);
    subs.push_back(encodeMessage(
        kSynStreamAck, encodeAcks(std::vector<uint16_t>(acksDue_.begin() + long(at), acksDue_.begin() + long(at + n)))));
  }
  acksDue_.clear();

  std::vector<Segment> segments;
  size_t segmentBytes = kCommandHeaderSize;
  auto flushSegments = [&] {
    if (segments.empty()) return;
    subs.push_back(encodeMessage(kSynStream, encodeSegments(segments)));
    segments.clear();
    segmentBytes = kCommandHeaderSize;
  };
  const size_t inFlight = std::min(options_.maxInFlight, outgoing_.size());
  for (size_t i = 0; i < inFlight; ++i) {
    Outgoing& o = outgoing_[i];
    // In seq order: once one is too far ahead, so are all after it.
    if (!o.sent && uint16_t(o.seq - outgoing_.front().seq) >= options_.maxSpan) break;
    if (o.sent && nowMs - o.lastSentMs < options_.resendMs) continue;
    if (o.sent) ++resent_;
    if (segmentBytes + 3 + o.data.size() > subLimit) flushSegments();
    segments.push_back(Segment{o.seq, o.data});
    segmentBytes += 3 + o.data.size();
    o.sent = true;
    o.lastSentMs = nowMs;
  }
  flushSegments();

  // One message per datagram: several sub-messages travel as a batch.
  std::vector<Bytes> out;
  std::vector<Bytes> batch;
  size_t batchBytes = kCommandHeaderSize;
  auto flushBatch = [&] {
    if (batch.size() == 1) out.push_back(std::move(batch.front()));
    if (batch.size() > 1) out.push_back(encodeBatch(batch));
    batch.clear();
    batchBytes = kCommandHeaderSize;
  };
  for (auto& sub : subs) {
    if (!batch.empty() && batchBytes + sub.size() > maxMessage) flushBatch();
    batchBytes += sub.size();
    batch.push_back(std::move(sub));
  }
  flushBatch();
  return out;
}

}  // namespace fake_agent
