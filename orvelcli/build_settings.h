// Settings fixed when the program is built. Nothing at run time changes them.
#pragma once

#include <string>

namespace orvelcli {

// Base URL of the service's REST API.
const char* apiBaseURL();
// Agent download endpoint; empty when the build has none.
const char* agentDownloadBaseURL();
// Build time in UTC, 14 digits: YYYYMMDDhhmmss.
const char* buildTimestamp();
// The 40-digit hexadecimal revision of the source the program was built from.
const char* gitRevision();

// The version text of the root command: build time, " (", revision, ")".
inline std::string versionText() { return std::string(buildTimestamp()) + " (" + gitRevision() + ")"; }

}  // namespace orvelcli
