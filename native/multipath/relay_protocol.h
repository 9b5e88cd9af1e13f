// Reflexive-address discovery with the relays: the 32-byte request that
// carries a relay's key and a stamp of the sender's time, the 32-byte reply
// that tells under which address and port the relay saw this host, the
// randomised backoff of requests (shared with the first pings of a peer
// path), and the recording of a relay's first answer as a relay input.
// Network thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "multipath/mimo_types.h"
#include "multipath/relay_inputs.h"

namespace hv {

inline constexpr int32_t kRelayMessageSize = 32;

// A request for the relay: its key and a stamp, the current time behind the
// relay output's secret, which the relay output keeps among its outstanding
// requests.
void buildRelayRequest(RelayState& relay, uint8_t (&request)[kRelayMessageSize],
                       int32_t& length);

struct RelayReply {
    uint8_t reflexiveAddress[16] = {};
    uint16_t reflexivePort = 0;  // host order
    uint32_t echoedTimeMs = 0;   // low 32 bits of the request's stamp
};

// A datagram from a relay is a reply when it is exactly 32 bytes long and
// starts with four zero bytes; anything else is the peer's traffic.
std::optional<RelayReply> relayReplyOf(std::span<const uint8_t> datagram);

// The delay in ms before attempt n: 2^n x 10 ms plus up to a quarter more
// (at least up to 10 ms more) of jitter from rand(), at most capMs.
uint32_t backoff(uint32_t n, uint32_t capMs);

// After a request went out: one more attempt, the next one after backoff.
void scheduleRelayRequest(RelayState& relay);

// Offers a datagram that came from a relay output. True when it was a reply
// and has been consumed: the first one records the round trip and a relay
// input (kept unless the table is full), later ones are only counted. A
// reply that echoes no outstanding request of this relay exactly is consumed
// and changes nothing: anyone can send 32 bytes from the relay's address,
// and nobody else knows the stamps. False when it is not a reply.
bool recordRelayReply(MiMoOutput& relay, RelayInputTable& relayInputs,
                      std::span<const uint8_t> datagram);

}  // namespace hv
