// What the agent knows of one path's health from what only the peer can
// send on it: an echo of a stamp the agent itself put into a ping or a pong
// on this path, or a DTLS datagram. A ping from the peer, or an echo that
// matches nothing the agent sent, proves nothing about the path (anyone who
// once saw a probe can send one) and is no sign of life.
//
// The time fields the agent does not own are echoed, never read: the peer
// may write anything into them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace fake_agent {

// The last few stamps sent on a path, each good for one matching echo.
class StampRing {
 public:
  void remember(uint64_t stamp);
  // True when the stamp is one of those remembered; it is used up.
  bool take(uint64_t stamp);

 private:
  std::array<std::optional<uint64_t>, 8> stamps_{};
  size_t next_ = 0;
};

class PathLife {
 public:
  static constexpr uint64_t kQuietMs = 10000;     // no sign of life this long: the path is not used
  static constexpr uint64_t kMinBoundMs = 250;    // bounds on the wait for an answer to a ping
  static constexpr uint64_t kMaxBoundMs = 2000;
  static constexpr double kInitialRtoMs = 1000;   // retransmission time-out before any RTT sample

  // A ping went out with this stamp in its initiator field. An MTU probe
  // (larger than the path is known to carry) is remembered for its echo but
  // does not wait for an answer: its loss tells the size, not the path.
  void onPingSent(uint64_t stamp, uint64_t nowMs, bool mtuProbe);
  // A pong answering a ping of the peer went out with this responder stamp.
  void onPongSent(uint64_t stamp);
  // A pong (its initiator field) or a pong acknowledgement (its responder
  // field) came back; true when it echoes a stamp of ours: a sign of life
  // and an RTT sample.
  bool onPong(uint64_t initiatorMs, uint64_t nowMs);
  bool onPongAck(uint64_t responderMs, uint64_t nowMs);
  // A DTLS datagram came over the path.
  void onDtls(uint64_t nowMs);

  // The path has shown a sign of life at some time.
  bool live() const { return lastLifeMs_.has_value(); }
  // Live, and the last sign of life is recent enough to use the path.
  bool fresh(uint64_t nowMs) const { return live() && nowMs - *lastLifeMs_ <= kQuietMs; }
  std::optional<uint64_t> lastLifeMs() const { return lastLifeMs_; }
  // The oldest ping sent since the last sign of life, if any.
  std::optional<uint64_t> oldestUnansweredPingMs() const { return oldestUnansweredPingMs_; }
  std::optional<uint64_t> lastPingMs() const { return lastPingMs_; }

  // RTO from the RTT samples, as TCP computes it: srtt + max(1, 4 * rttvar).
  double rtoMs() const;
  // How long a ping may stay unanswered: 3 x RTO within [250, 2000] ms.
  uint64_t boundMs() const;
  // No ping has waited longer than the bound for a sign of life.
  bool answering(uint64_t nowMs) const;
  // The oldest unanswered ping has waited more than half the bound: time
  // to give the other paths a chance to show life before it is over.
  bool halfwayUnanswered(uint64_t nowMs) const;
  // A ping went out within the last `withinMs`.
  bool pingedWithin(uint64_t withinMs, uint64_t nowMs) const;

 private:
  void signOfLife(uint64_t nowMs);
  void addRttSample(double ms);

  StampRing pings_;
  StampRing pongs_;
  std::optional<uint64_t> lastLifeMs_;
  std::optional<uint64_t> oldestUnansweredPingMs_;
  std::optional<uint64_t> lastPingMs_;
  std::optional<double> srttMs_;
  double rttvarMs_ = 0;
};

}  // namespace fake_agent
