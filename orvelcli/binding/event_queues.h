// The library's events on their way to the program: the callbacks the
// binding hands to hv_create copy each event and post it into one of two
// process-wide queues, which live until the process ends. Both queues carry
// the events of every session; a reader acts only on its own session's.
#pragma once

#include <cstdint>
#include <string>

#include "binding/event_channel.h"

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

EventChannel<VTData>& VTDataChan();
EventChannel<StreamState>& StreamStateChan();

// The callbacks, called by the library on its dispatcher thread. They copy
// and post without waiting.
extern "C" {
void onReservedEvent(std::int32_t a, std::int32_t b);
void onStreamState(std::int32_t msgType, std::int32_t idx, std::int32_t state);
void onVTData(std::int32_t idx, const std::uint8_t* data, std::int32_t len);
}

}  // namespace orvelcli::native
