// Passing the local window's size on to the session.
#pragma once

#include <cstdint>

namespace orvelcli::cmd {

// Sends the window size of standard output to the session when it can be
// measured and neither side is 0; otherwise the agent keeps the size of the
// meeting request. The result of the call is not used.
void sendWindowSize(std::int32_t idx);

// Registers for the window-change signal and starts a task that sends the
// window size of standard output after each change (skipping failed
// measurements, empty sizes and a repeat of the last size it sent). Returns
// at once; the task runs until the process ends.
void watchTerminalResize(std::int32_t idx);

}  // namespace orvelcli::cmd
