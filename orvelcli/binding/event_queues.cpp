#include "binding/event_queues.h"

namespace orvelcli::native {

// Never destroyed: the library's dispatcher thread may post until the
// process has ended.
VTDataChannel& VTDataChan() {
    static auto* channel = new VTDataChannel;
    return *channel;
}

StreamStateChannel& StreamStateChan() {
    static auto* channel = new StreamStateChannel;
    return *channel;
}

ClaimedOutput::ClaimedOutput(VTDataChannel& channel, std::int32_t idx) : m_channel(channel), m_idx(idx) {
    m_channel.changeBound([&](SessionOutputBound& bound) { bound.claim(m_idx); });
}

// A poster still waiting for room goes on: nobody holds the output back.
ClaimedOutput::~ClaimedOutput() {
    m_channel.changeBound([&](SessionOutputBound& bound) { bound.release(m_idx); });
}

extern "C" {

void onReservedEvent(std::int32_t, std::int32_t) {}

void onStreamState(std::int32_t msgType, std::int32_t idx, std::int32_t state) {
    StreamStateChan().push(StreamState{msgType, idx, state});
}

void onVTData(std::int32_t idx, const std::uint8_t* data, std::int32_t len) {
    VTData event{idx, {}};
    if (data != nullptr && len > 0) event.Data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    VTDataChan().push(std::move(event));
}

}

}  // namespace orvelcli::native
