// Seeded fault injection on a stream of datagrams: each one offered may be
// dropped, duplicated or held back and let out after the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace fake_agent {

struct FaultOptions {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;
  uint32_t seed = 1;
  bool any() const { return drop > 0 || duplicate > 0 || reorder > 0; }
};

class FaultInjector {
 public:
  using Bytes = std::vector<uint8_t>;
  explicit FaultInjector(FaultOptions options) : options_(options), random_(options.seed) {}

  // The datagrams to pass on now, in order, for one datagram offered.
  std::vector<Bytes> offer(Bytes datagram, uint64_t nowMs);
  // A held datagram whose wait is over (100 ms without a successor).
  std::vector<Bytes> expire(uint64_t nowMs);

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  FaultOptions options_;
  std::mt19937 random_;
  std::optional<Bytes> held_;
  uint64_t heldSinceMs_ = 0;
};

}  // namespace fake_agent
