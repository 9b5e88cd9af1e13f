#include "path_life.h"

#include <algorithm>
#include <cmath>

#include "control_packets.h"

namespace fake_agent {

void StampRing::remember(uint64_t stamp) {
  stamps_[next_] = stamp;
  next_ = (next_ + 1) % stamps_.size();
}

bool StampRing::take(uint64_t stamp) {
  for (auto& s : stamps_) {
    if (s == stamp) {
      s.reset();  // a replayed echo must not count twice
      return true;
    }
  }
  return false;
}

void PathLife::onPingSent(uint64_t stamp, uint64_t nowMs, bool mtuProbe) {
  pings_.remember(stamp);
  lastPingMs_ = nowMs;
  if (!mtuProbe && !oldestUnansweredPingMs_) oldestUnansweredPingMs_ = nowMs;
}

void PathLife::onPongSent(uint64_t stamp) { pongs_.remember(stamp); }

bool PathLife::onPong(uint64_t initiatorMs, uint64_t nowMs) {
  if (!pings_.take(initiatorMs)) return false;
  // Our own stamp: the sample is against our own clock.
  addRttSample(rttSample(nowMs, initiatorMs));
  signOfLife(nowMs);
  return true;
}

bool PathLife::onPongAck(uint64_t responderMs, uint64_t nowMs) {
  if (!pongs_.take(responderMs)) return false;
  addRttSample(rttSample(nowMs, responderMs));
  signOfLife(nowMs);
  return true;
}

void PathLife::onDtls(uint64_t nowMs) { signOfLife(nowMs); }

void PathLife::signOfLife(uint64_t nowMs) {
  lastLifeMs_ = nowMs;
  oldestUnansweredPingMs_.reset();
}

void PathLife::addRttSample(double ms) {
  if (!srttMs_) {
    srttMs_ = ms;
    rttvarMs_ = ms / 2;
    return;
  }
  rttvarMs_ = 0.75 * rttvarMs_ + 0.25 * std::fabs(*srttMs_ - ms);
  srttMs_ = 0.875 * *srttMs_ + 0.125 * ms;
}

double PathLife::rtoMs() const {
  if (!srttMs_) return kInitialRtoMs;
  return *srttMs_ + std::max(1.0, 4 * rttvarMs_);
}

uint64_t PathLife::boundMs() const {
  const double bound = std::ceil(3 * rtoMs());
  return std::clamp(uint64_t(bound), kMinBoundMs, kMaxBoundMs);
}

bool PathLife::answering(uint64_t nowMs) const {
  return !oldestUnansweredPingMs_ || nowMs - *oldestUnansweredPingMs_ <= boundMs();
}

bool PathLife::halfwayUnanswered(uint64_t nowMs) const {
  return oldestUnansweredPingMs_ && 2 * (nowMs - *oldestUnansweredPingMs_) > boundMs();
}

bool PathLife::pingedWithin(uint64_t withinMs, uint64_t nowMs) const {
  return lastPingMs_ && nowMs - *lastPingMs_ < withinMs;
}

}  // namespace fake_agent
