// The library's events on their way to the program: the callbacks the
// binding hands to hv_create copy each event and post it into one of two
// process-wide queues, which live until the process ends. Both queues carry
// the events of every session; a reader acts only on its own session's.
// The callbacks run on the library's one dispatcher thread, in the order the
// library queued the events, so a session's output is in the output queue
// before its ended state is in the state queue.
#pragma once

#include <cstdint>
#include <string>

#include "binding/event_channel.h"
#include "binding/output_bound.h"

namespace orvelcli::native {

// One stream-state event.
struct StreamState {
    std::int32_t MsgType = 0;  // as delivered (HV_MSG_STREAM_STATE)
    std::int32_t Idx = 0;
    std::int32_t State = 0;  // HV_STREAM_CONNECTING, _CONNECTED or _DISCONNECTED
};

// One segment of terminal output, copied out of the library's buffer.
struct VTData {
    std::int32_t Idx = 0;
    std::string Data;
};

using VTDataChannel = EventChannel<VTData, SessionOutputBound>;
using StreamStateChannel = EventChannel<StreamState>;

VTDataChannel& VTDataChan();
StreamStateChannel& StreamStateChan();

// A session's output claimed by its reader while the object lives: up to
// SessionOutputBound::kLimitBytes of it wait in the queue, and the library's
// dispatcher waits for room beyond that. The reader must go on taking the
// session's output, writing or dropping it, as long as it holds the claim.
class ClaimedOutput {
public:
    ClaimedOutput(VTDataChannel& channel, std::int32_t idx);
    ~ClaimedOutput();
    ClaimedOutput(const ClaimedOutput&) = delete;
    ClaimedOutput& operator=(const ClaimedOutput&) = delete;

private:
    VTDataChannel& m_channel;
    std::int32_t m_idx;
};

// The callbacks, called by the library on its dispatcher thread. They copy
// and post; onVTData waits while its session's claimed output is full.
extern "C" {
void onReservedEvent(std::int32_t a, std::int32_t b);
void onStreamState(std::int32_t msgType, std::int32_t idx, std::int32_t state);
void onVTData(std::int32_t idx, const std::uint8_t* data, std::int32_t len);
}

}  // namespace orvelcli::native
