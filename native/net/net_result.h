// The verdict of a step of the socket layer that is not itself I/O: an
// address conversion, a resolution, a socket option, a close. I/O answers
// IoResult.
#pragma once

namespace hv {

enum class NetResult : int {
    Ok = 0,
    Failed = 1,  // after a log line, where the step has one
};

}  // namespace hv
