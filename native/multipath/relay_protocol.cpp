#include "multipath/relay_protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "net/address.h"

namespace hv {

namespace {

// Offsets of the request.
constexpr int kKeyOffset = 4;
constexpr int kSendTimeOffset = 24;

}  // namespace

void buildRelayRequest(RelayState& relay, uint8_t (&request)[kRelayMessageSize],
                       int32_t& length) {
    const uint64_t stamp = nowMs() + relay.echoSecret;
    std::memset(request, 0, sizeof request);
    storeLe64(request + kKeyOffset, relay.apiKey);
    storeLe64(request + kSendTimeOffset, stamp);
    length = kRelayMessageSize;
    // A stamp whose low 32 bits are 0 cannot be told from a free entry; its
    // reply is then not taken, and the next request (20 ms on) is.
    relay.outstanding.remember(static_cast<uint32_t>(stamp));
}

std::optional<RelayReply> relayReplyOf(std::span<const uint8_t> datagram) {
    if (datagram.size() != static_cast<size_t>(kRelayMessageSize)) return std::nullopt;
    ByteReader reader(datagram);
    uint32_t marker = 0;
    RelayReply reply;
    // The port keeps network order; bytes 22..23 and 28..31 are not read.
    if (!reader.readU32le(marker) || marker != 0 || !reader.copyBytes(reply.reflexiveAddress) ||
        !reader.readU16be(reply.reflexivePort) || !reader.skip(2) ||
        !reader.readU32le(reply.echoedTimeMs)) {
        return std::nullopt;
    }
    return reply;
}

uint32_t backoff(uint32_t n, uint32_t capMs) {
    const float power = powf(2.0f, static_cast<float>(n));
    const float spread = std::max(power / 4.0f, 1.0f);
    const float jitter = static_cast<float>(rand() % 2048) / 2048.0f;
    const float delay = (power + jitter * spread) * 10.0f;
    // Compared before the conversion: a delay beyond what an unsigned
    // integer holds (or infinite, for a large n) would not convert.
    if (!(delay <= static_cast<float>(capMs))) return capMs;
    return static_cast<uint32_t>(delay);
}

void scheduleRelayRequest(RelayState& relay) {
    relay.attempts += 1;
    deadlineIn(relay.nextRequest, backoff(relay.attempts, 500));
}

bool recordRelayReply(MiMoOutput& relay, RelayInputTable& relayInputs,
                      std::span<const uint8_t> datagram) {
    const std::optional<RelayReply> reply = relayReplyOf(datagram);
    if (!reply) return false;
    RelayState& state = relay.relay;
    if (!state.outstanding.contains(reply->echoedTimeMs)) return true;
    state.bytesReceived += datagram.size();
    if (state.replyCount != 0) return true;

    // The stamp is the send time behind the secret: the round trip is the
    // same distance from now behind it.
    const uint64_t now = nowMs();
    state.rtt[0] = static_cast<uint16_t>(static_cast<uint32_t>(now + state.echoSecret) - reply->echoedTimeMs);
    state.replyCount = 1;
    state.lastReplyMs = now;

    RelayInput input;
    input.origin = relay.origin;
    std::memcpy(input.relayAddress, relay.address.sin6_addr.s6_addr, sizeof input.relayAddress);
    input.relayPort = ntohs(relay.address.sin6_port);
    input.apiKey = state.apiKey;
    std::memcpy(input.reflexiveAddress, reply->reflexiveAddress, sizeof input.reflexiveAddress);
    input.reflexivePort = reply->reflexivePort;
    input.rtt = static_cast<uint16_t>(roundedMeanRtt(state.rtt));
    relayInputs.append(input);  // a full table keeps its records

    const AddressText reflexive = addressText(reply->reflexiveAddress);
    const AddressText relayText = addressText(relay.address);
    logMessage("Resolved reflexive address [%s]:%i from [%s]:%i (%s) with rtt: %i after %i ms",
               reflexive.c_str(), reply->reflexivePort, relayText.c_str(),
               ntohs(relay.address.sin6_port), originName(relay.origin), roundedMeanRtt(state.rtt),
               static_cast<int32_t>(now - state.createdMs));
    return true;
}

}  // namespace hv
