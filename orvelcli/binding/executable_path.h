// The path the program was started with, as the system reports it, not
// resolved through symbolic links: the library is looked up next to it, so a
// link to the program in another directory looks there.
#pragma once

#include <string>
#include <string_view>

#include "orvelapi/error.h"

namespace orvelcli::native {

// The reported path made absolute against the working directory at start.
orvelapi::Result<std::string> executablePath();

// What executablePath() makes of a reported path (nullptr: none reported)
// and the start-up working directory (nullptr: unknown, with the reason).
orvelapi::Result<std::string> absoluteProgramPath(const char* reported, const char* workingDirectory,
                                                  std::string_view workingDirectoryProblem = {});

}  // namespace orvelcli::native
