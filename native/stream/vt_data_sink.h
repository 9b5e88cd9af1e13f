// Where a session's stream engine hands the terminal output it has put in
// order. The session's event dispatcher takes it and passes it on to the
// caller's callback on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hv {

class VtDataSink {
public:
    // One segment of session idx's output, 1 to kMaxSegmentSize bytes.
    virtual void postVtData(int32_t idx, std::span<const uint8_t> data) = 0;
    // How many more segments of session idx's output the sink takes now:
    // none while what it holds undelivered has reached its bound (a caller
    // that reads slowly). The engine leaves the segments beyond this room
    // with the peer, which sends them again; so a slow caller holds the peer
    // back instead of growing the library's memory without end.
    virtual size_t vtDataRoom(int32_t idx) = 0;

protected:
    ~VtDataSink() = default;
};

}  // namespace hv
