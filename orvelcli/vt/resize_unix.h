// Passing the local window's size changes on to the session.
#pragma once

#include <cstdint>

namespace orvelcli::cmd {

// Registers for the window-change signal and starts a task that sends the
// window size of standard output after each change (skipping failed
// measurements, empty sizes and a repeat of the last size it sent). Returns
// at once; the task runs until the process ends.
void watchTerminalResize(std::int32_t idx);

}  // namespace orvelcli::cmd
