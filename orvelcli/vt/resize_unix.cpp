/*
 * Passes the local window size to the session through the binding's resize call, either once on
 * demand or from a detached thread that wakes through a wake pipe on each window-change signal.
 * Both paths drop sizes that cannot be measured or have a zero side.
 */
#include "vt/resize_unix.h"

#include <csignal>
#include <thread>
#include <unistd.h>

#include "binding/binding.h"
#include "vt/signal_pipe.h"
#include "vt/terminal.h"

namespace orvelcli::cmd {

void sendWindowSize(std::int32_t idx) {
    if (const auto size = windowSize(STDOUT_FILENO); size && size->cols > 0 && size->rows > 0) {
        (void)native::binding().VirtualTerminalResize(idx, size->cols, size->rows);
    }
}

void watchTerminalResize(std::int32_t idx) {
    auto changes = notifySignal(SIGWINCH);
    if (!changes) return;
    const WakePipe* pipe = *changes.value;
    std::thread([pipe, idx] {
        WindowSize last;
        for (;;) {
            // Changes that came while one was pending are taken together.
            pipe->wait();
            const auto size = windowSize(STDOUT_FILENO);
            if (!size || size->cols <= 0 || size->rows <= 0) continue;
            // `last` starts at 0 by 0, so the first valid size the thread sees is always sent.
            if (size->cols == last.cols && size->rows == last.rows) continue;
            last = *size;
            (void)native::binding().VirtualTerminalResize(idx, size->cols, size->rows);
        }
    }).detach();
}

}  // namespace orvelcli::cmd
