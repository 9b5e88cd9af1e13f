// Keep-alive and MTU probing of one path, as both ends of a path run it:
// pings back off from 20 ms until the path has carried anything, then probe
// sizes between the MTU and its ceiling every 40 ms, then keep the path open
// every 2,500 ms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fake_agent {

class PathState {
 public:
  PathState(uint64_t nowMs, uint64_t firstPingMs) : createdMs_(nowMs), nextPingMs_(firstPingMs) {}

  bool pingDue(uint64_t nowMs) const { return nowMs >= nextPingMs_; }
  // The size of the ping to send now: a pending probe size (taken), else the MTU.
  size_t takePingSize();
  // Plans the next ping after one was sent; random is any 32-bit value.
  void schedulePing(uint64_t nowMs, uint32_t random);

  // Every datagram that came over the path (whether it proves anything
  // about the path is PathLife's business).
  void onDatagram(size_t length);
  // A probe packet of this length came over the path.
  void onProbe(size_t length);

  uint64_t bytesReceived() const { return bytesReceived_; }
  uint64_t createdMs() const { return createdMs_; }
  uint16_t mtu() const { return mtu_; }
  uint16_t mtuCeiling() const { return mtuCeiling_; }
  void lowerMtu() { mtu_ = 1024; }

 private:
  uint64_t createdMs_;
  uint64_t nextPingMs_;
  uint64_t bytesReceived_ = 0;
  uint16_t mtu_ = 1024;
  uint16_t mtuCeiling_ = 1472;
  uint16_t pendingProbeSize_ = 0;
  uint32_t pingsBeforeReceive_ = 0;
  uint64_t probeStep_ = 0;
};

}  // namespace fake_agent
