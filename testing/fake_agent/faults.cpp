/*
 * Applies seeded drop, duplicate and hold-back faults to datagrams. At most one datagram is held;
 * it leaves after the next one passed, or through expire after 100 ms.
 */
#include "faults.h"

namespace fake_agent {

std::vector<FaultInjector::Bytes> FaultInjector::offer(Bytes datagram, uint64_t nowMs) {
  std::vector<Bytes> out;
  // A dropped datagram still releases a held one whose wait is over.
  if (chance(options_.drop)) return expire(nowMs);
  if (!held_ && chance(options_.reorder)) {
    held_ = std::move(datagram);
    heldSinceMs_ = nowMs;
    return out;
  }
  if (chance(options_.duplicate)) out.push_back(datagram);
  out.push_back(std::move(datagram));
  if (held_) {
    out.push_back(std::move(*held_));
    held_.reset();
  }
  return out;
}

std::vector<FaultInjector::Bytes> FaultInjector::expire(uint64_t nowMs) {
  std::vector<Bytes> out;
  if (held_ && nowMs - heldSinceMs_ >= 100) {
    out.push_back(std::move(*held_));
    held_.reset();
  }
  return out;
}

}  // namespace fake_agent
