// Preparing the console for terminal escape sequences: platforms whose
// console must be switched into that mode do it here and undo it with the
// returned action.
#pragma once

#include <functional>

namespace orvelcli::cmd {

// POSIX terminals need nothing: the action does nothing.
std::function<void()> enableVTProcessing();

// The console prepared for escape sequences while the object lives.
class VTConsole {
public:
    VTConsole() : m_restore(enableVTProcessing()) {}
    ~VTConsole() { m_restore(); }
    VTConsole(const VTConsole&) = delete;
    VTConsole& operator=(const VTConsole&) = delete;

private:
    std::function<void()> m_restore;
};

}  // namespace orvelcli::cmd
