#include "control_packets.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "byte_order.h"

namespace fake_agent {

namespace {
bool zeroMarker(const uint8_t* data) { return data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0; }
}  // namespace

Bytes buildRelayRequest(const RelayKey& key, uint64_t nowMs) {
  Bytes out(kRelayMessageSize, 0);
  std::copy(key.begin(), key.end(), out.begin() + 4);
  storeLe64(&out[24], nowMs);
  return out;
}

bool isRelayReply(const uint8_t* data, size_t length) {
  return length == kRelayMessageSize && zeroMarker(data);
}

RelayReply parseRelayReply(const uint8_t* data) {
  RelayReply r;
  std::copy(data + 4, data + 20, r.address.begin());
  r.port = loadBe16(data + 20);
  r.echoedMs = loadLe32(data + 24);
  return r;
}

bool isProbePacket(const uint8_t* data, size_t length) { return length >= kProbeMinSize && zeroMarker(data); }

Bytes buildPing(uint64_t nowMs, size_t length) {
  Bytes out(std::max(length, kProbeMinSize), 0);
  out[kProbeTypeOffset] = kPing;
  storeLe64(&out[kInitiatorOffset], nowMs);
  return out;
}

uint64_t probeInitiatorMs(const uint8_t* packet) { return loadLe64(packet + kInitiatorOffset); }
uint64_t probeResponderMs(const uint8_t* packet) { return loadLe64(packet + kResponderOffset); }

void turnIntoPong(uint8_t* packet, uint64_t nowMs) {
  packet[kProbeTypeOffset] = kPong;
  storeLe64(packet + kResponderOffset, nowMs);
}

void turnIntoPongAck(uint8_t* packet) { packet[kProbeTypeOffset] = kPongAck; }

uint16_t rttSample(uint64_t nowMs, uint64_t ownStampMs) { return uint16_t(uint32_t(nowMs) - uint32_t(ownStampMs)); }

uint32_t backoffMs(uint32_t n, uint32_t capMs, uint32_t random11Bits) {
  const double p = std::pow(2.0, double(n));
  const double s = std::max(p / 4, 1.0);
  const double u = double(random11Bits % 2048) / 2048.0;
  const double d = (p + u * s) * 10.0;
  return d >= double(capMs) ? capMs : uint32_t(d);
}

}  // namespace fake_agent
