// A signal delivered into a wake pipe instead of acting on the process: the
// library's threads exist before the program sets up its signals, so waiting
// with sigwait cannot work; a handler that writes a byte can.
#pragma once

#include "orvelapi/error.h"
#include "vt/wake_pipe.h"

namespace orvelcli::cmd {

enum class SignalRepeat {
    // Every signal of the kind goes into the pipe.
    Notify,
    // Only the first: the next takes the default action. For signals that
    // ask the process to end, so that one whose way out hangs (a terminal
    // that no longer reads) can still be ended by sending it again.
    DefaultAfterFirst,
};

// Installs a handler for `signo` that raises the returned pipe. The pipe and
// the handler stay for the rest of the process.
orvelapi::Result<const WakePipe*> notifySignal(int signo, SignalRepeat repeat = SignalRepeat::Notify);

// Lets `signo` act on the process as if it had no handler (a stop signal
// stops it here, until it is continued), then puts the handler back.
void actAsDefault(int signo);

}  // namespace orvelcli::cmd
