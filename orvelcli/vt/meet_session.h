// The two modes of a virtual terminal once its session is set up: the
// user's terminal as the remote one, or one command typed into it. Each
// releases the session when it is done with it and judges how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/command.h"
#include "vt/session_end.h"

namespace orvelcli::cmd {

// How long a mode waits for the session to become established.
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);

// The user's terminal becomes the remote terminal until the session ends or
// the process is interrupted; every byte the session delivered before its
// end is shown, and the terminal is restored on every way out. A signal
// that asks the process to end (SIGTERM, SIGHUP, SIGQUIT) ends it with
// status 128 + the signal once the terminal is restored and the session
// released.
Status runInteractive(SessionSlot& session);

// Types `commandText` and an exit line into the remote terminal once the
// session is established, and copies what it shows to standard output until
// the session ends.
Status runExec(SessionSlot& session, const std::string& commandText);

// Takes and drops this session's terminal output until `quiet` passes
// without any.
void drainVTData(std::int32_t idx, std::chrono::milliseconds quiet);

}  // namespace orvelcli::cmd
