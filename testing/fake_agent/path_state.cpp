#include "path_state.h"

#include <algorithm>
#include <utility>

#include "control_packets.h"

namespace fake_agent {

size_t PathState::takePingSize() {
  if (pendingProbeSize_ != 0) return std::exchange(pendingProbeSize_, uint16_t(0));
  return mtu_;
}

void PathState::schedulePing(uint64_t nowMs, uint32_t random) {
  uint64_t delay = 2500;
  if (bytesReceived_ == 0) {
    ++pingsBeforeReceive_;
    delay = backoffMs(pingsBeforeReceive_, 500, random);
  } else if (mtu_ < mtuCeiling_) {
    const uint64_t step = probeStep_++;
    const bool probe = step < 17 || step % 2 == 0;
    delay = step < 17 ? 40 : 2500;
    if (probe) {
      const uint64_t k = (4 - step) % 5;  // unsigned: wraps past step 4
      pendingProbeSize_ = uint16_t(mtu_ + (uint64_t(mtuCeiling_ - mtu_) / 4) * k);
    }
  }
  nextPingMs_ = nowMs + delay;
}

void PathState::onDatagram(size_t length) { bytesReceived_ += length; }

void PathState::onProbe(size_t length) {
  if (pendingProbeSize_ <= length) pendingProbeSize_ = 0;
  // Pings are built in a buffer of the largest datagram: never above it.
  const auto size = uint16_t(std::min(length, kProbeMaxSize));
  mtu_ = std::max(mtu_, size);
  mtuCeiling_ = std::max(mtuCeiling_, mtu_);
}

}  // namespace fake_agent
