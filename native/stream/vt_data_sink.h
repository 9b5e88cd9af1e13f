// Where a session's stream engine hands the terminal output it has put in
// order. The session's event dispatcher takes it and passes it on to the
// caller's callback on a thread of its own.
#pragma once

#include <cstdint>

namespace hv {

class VtDataSink {
public:
    // One segment of session idx's output; len is 1 to kMaxSegmentSize.
    virtual void postVtData(int32_t idx, const uint8_t* data, int32_t len) = 0;

protected:
    ~VtDataSink() = default;
};

}  // namespace hv
