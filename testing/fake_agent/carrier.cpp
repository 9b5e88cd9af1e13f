#include "carrier.h"

#include <algorithm>

namespace fake_agent {

size_t Carrier::addPath(PathKind kind) {
  paths_.push_back(Entry{kind, PathLife{}});
  return paths_.size() - 1;
}

std::vector<size_t> Carrier::ordered() const {
  std::vector<size_t> ids(paths_.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::stable_partition(ids.begin(), ids.end(), [&](size_t id) { return paths_[id].kind == PathKind::Direct; });
  return ids;
}

bool Carrier::usable(size_t id, uint64_t nowMs) const {
  const PathLife& life = paths_[id].life;
  return life.fresh(nowMs) && life.answering(nowMs);
}

std::optional<size_t> Carrier::firstShowingLifeSince(uint64_t sinceMs, uint64_t nowMs,
                                                     std::optional<size_t> before) const {
  for (size_t id : ordered()) {
    if (id == before) return std::nullopt;
    if (usable(id, nowMs) && *paths_[id].life.lastLifeMs() >= sinceMs) return id;
  }
  return std::nullopt;
}

std::optional<size_t> Carrier::update(uint64_t nowMs) {
  std::optional<size_t> next;
  if (!carrier_ || !paths_[*carrier_].life.fresh(nowMs)) {
    next = firstShowingLifeSince(0, nowMs, std::nullopt);
  } else if (const PathLife& current = paths_[*carrier_].life; !current.answering(nowMs)) {
    // Only a path heard since the carrier fell silent shows that the
    // silence is the carrier's and not everything's.
    next = firstShowingLifeSince(*current.oldestUnansweredPingMs(), nowMs, std::nullopt).value_or(*carrier_);
  } else {
    // A path ahead that was passed over (or silent) when the carrier took
    // over must show life again first.
    next = firstShowingLifeSince(carrierSinceMs_, nowMs, carrier_).value_or(*carrier_);
  }
  if (next != carrier_) {
    carrier_ = next;
    carrierSinceMs_ = nowMs;
  }
  return carrier_;
}

std::optional<size_t> Carrier::earlyPingTo(std::optional<size_t> id, uint64_t nowMs) const {
  if (!id || paths_[*id].life.pingedWithin(kEarlyPingGapMs, nowMs)) return std::nullopt;
  return id;
}

std::optional<size_t> Carrier::pingOnResend(uint64_t nowMs) { return earlyPingTo(update(nowMs), nowMs); }

std::optional<size_t> Carrier::pingOnDtlsElsewhere(size_t from, uint64_t nowMs) {
  const auto carrier = update(nowMs);
  if (!carrier || *carrier == from) return std::nullopt;
  if (nowMs - *paths_[*carrier].life.lastLifeMs() <= kCarrierSilentMs) return std::nullopt;
  return earlyPingTo(carrier, nowMs);
}

std::vector<size_t> Carrier::pingOthersWhileCarrierSilent(uint64_t nowMs) {
  std::vector<size_t> due;
  const auto carrier = update(nowMs);
  if (!carrier || !paths_[*carrier].life.halfwayUnanswered(nowMs)) return due;
  for (size_t id : ordered()) {
    if (id != *carrier && paths_[id].life.live() && earlyPingTo(id, nowMs)) due.push_back(id);
  }
  return due;
}

}  // namespace fake_agent
