// Entry of the orvel program.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "binding/binding.h"
#include "cli/command.h"
#include "cmd/root.h"
#include "orvelapi/curl_doer.h"
#include "settings/build_settings.h"
#include "vt/terminal.h"

int main(int argc, char** argv) {
    // A closed pipe on standard output must end a write with an error, not
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread exists; a failure shows in the first request.
    (void)orvelapi::globalInit();

    // Before the command tree: a failure is only remembered, for the commands
    // that need the library.
    orvelcli::native::openLibrary();
    auto root = orvelcli::cmd::newRootCommand();
    root->setVersion(orvelcli::versionText());
    const orvelcli::Args args(argv + 1, argv + argc);
    orvelcli::Status status;
    try {
        status = orvelcli::execute(*root, args);
    } catch (const std::exception& e) {
        // A raw terminal is restored as the exception unwinds through its
        // owner; the user gets it back whatever way the exception came.
        orvelcli::cmd::restoreTerminalAtExit();
        std::cerr << "Error: unexpected failure: " << e.what() << "\n";
        status = orvelcli::Error{e.what()};
    } catch (...) {
        orvelcli::cmd::restoreTerminalAtExit();
        std::cerr << "Error: unexpected failure\n";
        status = orvelcli::Error{"unexpected failure"};
    }

    // Threads of the session library may outlive the command: end without
    // running static destructors.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status ? 1 : 0);
}
