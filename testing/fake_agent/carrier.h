// Which of the agent's paths carries its DTLS datagrams ("the carrier"),
// and when to ping early so that a carrier gone dark is found fast. It only
// follows what the peer alone can send (PathLife), so both ends running the
// same rule move together when a path breaks and stay put while it works.
//
// The order of preference: direct paths before relayed ones, then the
// order the paths were made. The carrier is the first path in that order
// that is fresh and answering, with two guards against moving on hearsay:
//  - a carrier that leaves a ping unanswered past its bound gives way only to
//    a path that has shown life since that ping went out (otherwise
//    everything may be down, and it stays);
//  - a path ahead of the carrier takes over only once it has shown life
//    since the carrier took over (the old carrier answering again, say).
// Paths that keep answering thus keep the order, idle or busy.
//
// No I/O and no clock: every call takes the time, so that the rule can be
// driven with hand-given times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "path_life.h"

namespace fake_agent {

enum class PathKind { Direct, Relay };

class Carrier {
 public:
  // A ping on the same path within this long makes an early ping needless.
  static constexpr uint64_t kEarlyPingGapMs = 200;
  // The carrier silent this long while DTLS arrives elsewhere is suspect.
  static constexpr uint64_t kCarrierSilentMs = 200;

  // A new path, after all the others in creation order; its id (0, 1, ...).
  size_t addPath(PathKind kind);
  PathLife& path(size_t id) { return paths_[id].life; }
  const PathLife& path(size_t id) const { return paths_[id].life; }

  // The carrier at nowMs, after acting on what has happened since the last
  // call; none until a path has shown life, or once none is fresh.
  std::optional<size_t> update(uint64_t nowMs);

  // Early pings; each returns the paths to ping now. The caller reports
  // each ping it sends to path(id).onPingSent, which holds off the next.
  // The agent's stream found output to send again: ping the carrier.
  std::optional<size_t> pingOnResend(uint64_t nowMs);
  // A DTLS datagram arrived on `from` (already reported to its PathLife):
  // if that is not the carrier and the carrier has been silent for a
  // while, ping the carrier.
  std::optional<size_t> pingOnDtlsElsewhere(size_t from, uint64_t nowMs);
  // While the carrier's oldest unanswered ping is past half its bound:
  // every other live path, so that one can show life before the bound.
  std::vector<size_t> pingOthersWhileCarrierSilent(uint64_t nowMs);

 private:
  struct Entry {
    PathKind kind;
    PathLife life;
  };
  // Ids in the order of preference.
  std::vector<size_t> ordered() const;
  bool usable(size_t id, uint64_t nowMs) const;
  // The first usable path, in order, whose last sign of life is at or
  // after sinceMs; stopping before `before` when given.
  std::optional<size_t> firstShowingLifeSince(uint64_t sinceMs, uint64_t nowMs,
                                               std::optional<size_t> before) const;
  std::optional<size_t> earlyPingTo(std::optional<size_t> id, uint64_t nowMs) const;

  std::deque<Entry> paths_;
  std::optional<size_t> carrier_;
  uint64_t carrierSinceMs_ = 0;
};

}  // namespace fake_agent
