/*
 * Nothing needs preparing on this platform, so the restore action is empty.
 */
#include "vt/vt_console.h"

namespace orvelcli::cmd {

std::function<void()> enableVTProcessing() {
    return [] {};
}

}  // namespace orvelcli::cmd
