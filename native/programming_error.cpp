/*
 * Logs the given message through "%s" and then aborts the process.
 */
#include "programming_error.h"

#include <cstdlib>

#include "log.h"

namespace hv {

void programmingError(const char* message) {
    logMessage("%s", message);
    std::abort();
}

}  // namespace hv
