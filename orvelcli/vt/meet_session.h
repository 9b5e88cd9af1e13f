// The two modes of a virtual terminal once its session is set up: the
// user's terminal as the remote one, or one command typed into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/command.h"

namespace orvelcli::cmd {

// The user's terminal becomes the remote terminal until the session ends or
// the process is interrupted. Fails only when raw mode cannot be set.
Status runInteractive(std::int32_t idx);

// Types `commandText` and an exit line into the remote terminal once the
// session is established, and copies what it shows to standard output until
// the session ends.
Status runExec(std::int32_t idx, const std::string& commandText);

// Takes and drops this session's terminal output until `quiet` passes
// without any.
void drainVTData(std::int32_t idx, std::chrono::milliseconds quiet);

}  // namespace orvelcli::cmd
