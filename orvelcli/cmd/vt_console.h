// Preparing the console for terminal escape sequences: platforms whose
// console must be switched into that mode do it here and undo it with the
// returned action.
#pragma once

#include <functional>

namespace orvelcli::cmd {

// POSIX terminals need nothing: the action does nothing.
std::function<void()> enableVTProcessing();

}  // namespace orvelcli::cmd
