/*
 * Logs the message as one line, then aborts without unwinding.
 */
#include "base/programming_error.h"

#include <cstdlib>

#include "base/log.h"

namespace hv {

void programmingError(const char* message) {
    logMessage("%s", message);
    std::abort();
}

}  // namespace hv
