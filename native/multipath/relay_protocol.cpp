#include "multipath/relay_protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/little_endian.h"
#include "base/log.h"
#include "net/address.h"

namespace hv {

namespace {

// Offsets of the request and the reply.
constexpr int kKeyOffset = 4;
constexpr int kSendTimeOffset = 24;
constexpr int kReflexiveAddressOffset = 4;
constexpr int kReflexivePortOffset = 20;
constexpr int kEchoedTimeOffset = 24;

uint16_t loadNetworkOrder16(const uint8_t* at) {
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

}  // namespace

void buildRelayRequest(const RelayState& relay, uint8_t (&request)[kRelayMessageSize],
                       int32_t& length) {
    std::memset(request, 0, sizeof request);
    storeLe64(request + kKeyOffset, relay.apiKey);
    storeLe64(request + kSendTimeOffset, nowMs());
    length = kRelayMessageSize;
}

std::optional<RelayReply> relayReplyOf(const uint8_t* datagram, int32_t length) {
    if (length != kRelayMessageSize || loadLe32(datagram) != 0) return std::nullopt;
    RelayReply reply;
    std::memcpy(reply.reflexiveAddress, datagram + kReflexiveAddressOffset,
                sizeof reply.reflexiveAddress);
    reply.reflexivePort = loadNetworkOrder16(datagram + kReflexivePortOffset);
    reply.echoedTimeMs = loadLe32(datagram + kEchoedTimeOffset);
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

bool recordRelayReply(MiMoOutput& relay, RelayInput (&inputs)[kMaxRelayInputs],
                      std::atomic<uint32_t>& inputCount, const uint8_t* datagram, int32_t length) {
    const std::optional<RelayReply> reply = relayReplyOf(datagram, length);
    if (!reply) return false;
    RelayState& state = relay.relay;
    state.bytesReceived += static_cast<uint64_t>(length);
    if (state.replyCount != 0) return true;

    const uint64_t now = nowMs();
    state.rtt[0] = static_cast<uint16_t>(static_cast<uint32_t>(now) - reply->echoedTimeMs);
    state.replyCount = 1;
    state.lastReplyMs = now;

    // Only this thread adds inputs, so the slot read here stays free until
    // the increment publishes it; a full table keeps its records.
    uint32_t count = inputCount.load(std::memory_order_acquire);
    const uint32_t index = count & kRelayInputCountMask;
    if (index < static_cast<uint32_t>(kMaxRelayInputs)) {
        RelayInput& input = inputs[index];
        input.origin = relay.origin;
        std::memcpy(input.relayAddress, relay.address.sin6_addr.s6_addr, sizeof input.relayAddress);
        input.relayPort = ntohs(relay.address.sin6_port);
        input.apiKey = state.apiKey;
        std::memcpy(input.reflexiveAddress, reply->reflexiveAddress, sizeof input.reflexiveAddress);
        input.reflexivePort = reply->reflexivePort;
        input.rtt = static_cast<uint16_t>(roundedMeanRtt(state.rtt));
        inputCount.fetch_add(1, std::memory_order_acq_rel);
    }

    const AddressText reflexive = addressText(reply->reflexiveAddress);
    const AddressText relayText = addressText(relay.address);
    logMessage("Resolved reflexive address [%s]:%i from [%s]:%i (%s) with rtt: %i after %i ms",
               reflexive.c_str(), reply->reflexivePort, relayText.c_str(),
               ntohs(relay.address.sin6_port), originName(relay.origin), roundedMeanRtt(state.rtt),
               static_cast<int32_t>(now - state.createdMs));
    return true;
}

}  // namespace hv
