/*
 * Copies standard input into the session in reads of up to 4096 bytes, until the input ends, a
 * read fails or the binding's message call returns true.
 */
#include "vt/stdin_unix.h"

#include <cerrno>
#include <string_view>
#include <unistd.h>

#include "binding/binding.h"

namespace orvelcli::cmd {

void readStdin(std::int32_t idx) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (native::binding().VirtualTerminalMessage(idx, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
}

}  // namespace orvelcli::cmd
