// Where a session's stream engine hands the terminal output it has put in
// order. The session's event dispatcher takes it and passes it on to the
// caller's callback on a thread of its own.
#pragma once

#include <cstdint>
#include <span>

namespace hv {

class VtDataSink {
public:
    // One segment of session idx's output, 1 to kMaxSegmentSize bytes.
    virtual void postVtData(int32_t idx, std::span<const uint8_t> data) = 0;

protected:
    ~VtDataSink() = default;
};

}  // namespace hv
