// A signal delivered into a wake pipe instead of acting on the process: the
// library's threads exist before the program sets up its signals, so waiting
// with sigwait cannot work; a handler that writes a byte can.
#pragma once

#include "orvelapi/error.h"
#include "vt/wake_pipe.h"

namespace orvelcli::cmd {

// Installs a handler for `signo` that raises the returned pipe. The pipe and
// the handler stay for the rest of the process.
orvelapi::Result<const WakePipe*> notifySignal(int signo);

}  // namespace orvelcli::cmd
