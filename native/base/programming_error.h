// A broken internal invariant: no input from a caller or a peer can lead
// here, only a fault in the library itself. The message is logged as one line
// and the process stops.
#pragma once

namespace hv {

[[noreturn]] void programmingError(const char* message);

}  // namespace hv
